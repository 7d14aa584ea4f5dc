#include "internal/release/version.h"

#include <gtest/gtest.h>

namespace vintrel::release {
namespace {

TEST(Version, Parse) {
  constexpr std::int64_t kMax = INT64_MAX;
  struct Case {
    std::string_view text;
    std::optional<semver> want;
  } cases[] = {
      {"1.2.3", semver{{1, 2, 3}, ""}},
      {"v1.2.3", semver{{1, 2, 3}, ""}},
      {"1.2.3-rc.1", semver{{1, 2, 3}, "rc.1"}},
      {"01.2.3", semver{{1, 2, 3}, ""}},
      {"0.0.0", semver{{0, 0, 0}, ""}},
      {"000.000.000", semver{{0, 0, 0}, ""}},
      // The label: everything after the first "-", empty or holding more "-".
      {"1.2.3-", semver{{1, 2, 3}, ""}},
      {"1.2.3-rc-1-x", semver{{1, 2, 3}, "rc-1-x"}},
      {"1.2.3-+build.5", semver{{1, 2, 3}, "+build.5"}},
      {"1.2.3-\xc3\xa9", semver{{1, 2, 3}, "\xc3\xa9"}},
      // A "+" before a number is a sign, once.
      {"+1.+2.+3", semver{{1, 2, 3}, ""}},
      {"v+1.2.3", semver{{1, 2, 3}, ""}},
      {"++1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      // The limits of a signed 64-bit integer.
      {"9223372036854775807.0.0", semver{{kMax, 0, 0}, ""}},
      {"0.0.9223372036854775807", semver{{0, 0, kMax}, ""}},
      {"00009223372036854775807.0.0", semver{{kMax, 0, 0}, ""}},
      {"9223372036854775808.0.0", std::nullopt},
      {"0.0.18446744073709551616", std::nullopt},
      {"0.0.99999999999999999999999", std::nullopt},
      // Not versions.
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3+build.5", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-rc.1", std::nullopt},
      {"1..3", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.-2.3", std::nullopt},  // cut at the "-": the core "1." has two parts
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.0x3", std::nullopt},
      {"1.2.\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no digit here
      {"dev", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse(c.text), c.want);
  }
}

TEST(Version, Newer) {
  struct Case {
    std::string_view current, latest;
    bool newer;
  } cases[] = {
      {"0.3.0", "0.3.1", true},
      {"0.3.0", "0.10.0", true},
      {"0.3.0", "0.3.0", false},
      {"0.4.0", "0.3.9", false},
      {"0.3.0-rc.1", "0.3.0", true},
      {"0.3.0", "0.3.0-rc.1", false},
      {"1.0.0-rc.9", "1.0.0-rc.10", false},
      {"dev", "1.0.0", false},
      {"1.0.0", "v1.0.1", true},
      // Numbers, not text, and the first difference decides.
      {"0.9.0", "0.10.0", true},
      {"1.9.9", "2.0.0", true},
      {"2.0.0", "1.99.99", false},
      {"0.3.0", "00.03.01", true},
      {"0.3.1", "0.3.01", false},
      {"9223372036854775806.0.0", "9223372036854775807.0.0", true},
      {"0.0.0", "9223372036854775808.0.0", false},  // not a version
      // Labels, as plain bytes; a label on the older numbers doesn't matter.
      {"0.3.0-beta2", "0.3.0-rc1", true},
      {"0.3.0-rc1", "0.3.0-beta2", false},
      {"0.3.0-rc.1", "0.3.0-rc.1", false},
      {"0.3.0-a", "0.3.0-b", true},
      {"0.3.0-rc", "0.3.0-rc.1", true},
      {"0.3.0-", "0.3.0-a", false},  // an empty label is no label
      {"0.3.0-a", "0.3.0-", true},
      {"0.3.0-z", "0.3.0-\xc3\xa9", true},  // bytes above 0x7f sort after ASCII
      {"0.3.0-rc.1", "0.4.0-alpha", true},
      {"0.4.0-alpha", "0.3.0", false},
      // Either side not a version.
      {"0.3.0", "", false},
      {"", "0.3.0", false},
      {"0.3.0", "V0.4.0", false},
      {"0.3.0", "0.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.latest));
    EXPECT_EQ(Newer(c.current, c.latest), c.newer);
  }
}

}  // namespace
}  // namespace vintrel::release
