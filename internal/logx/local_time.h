// The local time of day, through the platform's own time zone rules (under Wine they
// follow TZ).
#pragma once

#include <chrono>

namespace vintrel::logx {

struct TimeOfDay {
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 59 (60 only if the platform reports a leap second)
};

// `t` on the local clock; when the platform cannot convert it, the time of day in UTC.
TimeOfDay localTimeOfDay(std::chrono::system_clock::time_point t);

// The time of day of `t` in UTC.
TimeOfDay utcTimeOfDay(std::chrono::system_clock::time_point t);

}  // namespace vintrel::logx
