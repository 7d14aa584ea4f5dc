/*
 * Finds the UTC time of day by arithmetic alone, without time zone data.
 */
#include "internal/logx/local_time.h"

namespace vintrel::logx {

TimeOfDay utcTimeOfDay(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  // Rounding down keeps times before 1970 in range: -1 s gives 23:59:59.
  hh_mm_ss hms{secs - floor<days>(secs)};
  return {static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

}  // namespace vintrel::logx
