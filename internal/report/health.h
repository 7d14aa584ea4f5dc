// What the service tells everyone on the PC about its reports: when the last one was
// accepted, the interval in force, and the trouble it has now, with since when. It holds
// no secret (no token, no address with user information), so every local user may read
// it; status and the tray program show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::report {

struct Health {
  std::optional<std::string> startedAt;         // when the service began this run (Time)
  std::optional<std::string> acceptedAt;        // the last report the dashboard accepted (Time)
  std::optional<std::int64_t> intervalSeconds;  // the interval the dashboard set
  std::optional<std::string> trouble;           // the loop's warning, while it holds
  std::optional<std::string> troubleSince;      // when that warning was first written (Time)
  // The dashboard's status behind the trouble (401, 403, ...); absent when it didn't
  // answer at all.
  std::optional<int> troubleStatus;
  std::optional<std::string> startError;  // why the service couldn't start this run
  bool operator==(const Health&) const = default;

  static void jsonFields(auto& self, auto&& field) {
    field("startedAt", self.startedAt);
    field("acceptedAt", self.acceptedAt);
    field("intervalSeconds", self.intervalSeconds);
    field("trouble", self.trouble);
    field("troubleSince", self.troubleSince);
    field("troubleStatus", self.troubleStatus);
    field("startError", self.startError);
  }
};

// The longest trouble or start error text kept, in bytes; longer ones are cut at a
// character boundary and end in "…".
inline constexpr std::size_t kHealthTextLimit = 1024;

// Health as compact JSON.
std::string encodeHealth(const Health& h);

// Health read back; absent when `text` is no such document. Times that aren't in the form
// of Time become absent, texts are held to kHealthTextLimit and an interval outside 1 to
// 86400 s is dropped, so whatever stands in the registry reaches no screen unchecked.
std::optional<Health> decodeHealth(std::string_view text);

}  // namespace vintrel::report
