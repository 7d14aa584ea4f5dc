// The one timestamp text of the agent: RFC 3339 in UTC with whole seconds and "Z",
// such as 2024-06-01T19:34:56Z. Every time the agent shows or sends goes through
// Time, and every timestamp text it passes on from a server goes through timeText.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::report {

// A point in time. Microseconds in 64 bits reach far past the years 1 to 9999, so
// every time that can be written is representable (nanoseconds reach only about
// 1678 to 2262).
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The point that stands for "no time": 0001-01-01T00:00:00Z.
inline constexpr TimePoint ZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// `t` in UTC as 2024-06-01T19:34:56Z, the fraction of a second dropped. Absent for
// ZeroTime and for any point outside the years 1 to 9999 in UTC.
std::optional<std::string> Time(TimePoint t);

// Reads an RFC 3339 timestamp: a date, "T", a time with a fraction of any length or
// none, and "Z" or a numeric offset (the zone is required; "t" and "z" are accepted as
// RFC 3339 allows). The year is four digits, so the result lies in the years 0 to
// 9999 of its own zone. Absent when the text is not such a timestamp.
std::optional<TimePoint> parseTime(std::string_view text);

// A timestamp text in the form of Time: absent stays absent, a text that parseTime
// does not accept gives absent, any other goes through Time (so an offset is turned
// into UTC and a year outside 1 to 9999 in UTC gives absent).
std::optional<std::string> timeText(const std::optional<std::string>& text);

// timeText in place: the text is rewritten in its own storage (a timestamp that parses
// is never shorter than its form of Time), or becomes absent.
void rewriteTime(std::optional<std::string>& text);

}  // namespace vintrel::report
