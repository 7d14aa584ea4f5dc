// What the dashboard accepts as a report: the document exactly as the agent writes it
// once Bound has held it to its limits. Every member present and in its place, of its
// type, within its length or range; nothing unknown, nothing twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::devdash {

// At most this many issues are listed; a last one says how many more there were.
inline constexpr std::size_t kMaxIssues = 20;

struct ReportCheck {
  // Empty when the report is accepted; otherwise "invalid JSON" or "invalid report",
  // with the issues naming each fault by its path ("gpus[1].name: ...").
  std::string error;
  std::vector<std::string> issues;
  // From an accepted report, for the PC's record.
  std::string state;
  std::string agentVersion;
  std::string hostname;
  std::string sentAt;  // canonical UTC text, so texts compare as times do

  bool ok() const { return error.empty(); }
};

ReportCheck checkReport(std::string_view body);

// Whether `text` is a timestamp in the one form the agent writes, 2024-06-01T19:34:56Z:
// UTC, whole seconds, a real date in the years 1 to 9999.
bool isTime(std::string_view text);

// The length of valid UTF-8 `text` in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

}  // namespace vintrel::devdash
