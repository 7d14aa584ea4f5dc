/*
 * Converts through localtime_r, which fills the caller's own struct rather than a shared one, and
 * falls back to UTC when that fails.
 */
#include <time.h>

#include "internal/logx/local_time.h"

namespace vintrel::logx {

TimeOfDay localTimeOfDay(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return utcTimeOfDay(t);
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace vintrel::logx
