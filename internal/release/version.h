// Version texts as releases are tagged: "1.2.3", "v1.2.3", "1.2.3-rc.1".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::release {

struct semver {
  std::array<std::int64_t, 3> n{};  // major, minor, patch
  std::string pre;                  // the pre-release label; empty for a release
  bool operator==(const semver&) const = default;
};

// One leading "v" is dropped; the text is cut at its first "-" into the core and the
// label (which may be empty and may hold more "-"); the core must be exactly three
// parts separated by ".", each a decimal number that fits a signed 64-bit integer
// (leading zeros and one leading "+" allowed, empty not). Absent when any of it fails.
std::optional<semver> parse(std::string_view text);

// Whether a release's version text holds only letters, digits, "." and "-": the server
// chooses it, and it ends up in file names, console lines and the tray's menu.
bool versionLabel(std::string_view text);

// Whether `latest` is strictly newer than `current`; false whenever either text is not
// a version. Numbers compare as numbers; with equal numbers a release is newer than a
// pre-release of it, and two labels compare as plain bytes ("rc.10" before "rc.9").
bool Newer(std::string_view current, std::string_view latest);

}  // namespace vintrel::release
