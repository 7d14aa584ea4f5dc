// Each half of the build settings, built on its own: a test build takes a loopback
// repository from its variable, a release build never reads it.
#include <gtest/gtest.h>

#include "internal/release/key.h"
#include "tests/support/env.h"

namespace vintrel::release {
namespace {

constexpr bool kExpectTestBuild = VINTREL_EXPECT_TEST_BUILD;

// The suite is named after the half under test: TestBuildSettings or ReleaseBuildSettings.
TEST(VINTREL_VARIANT_SUITE, TheRepositoryVariableCountsOnlyInATestBuildAndOnlyForLoopback) {
  EXPECT_EQ(isTestBuild(), kExpectTestBuild);
  const std::string setting(builtinRepoSetting);
  struct Case {
    std::optional<std::string> value;
    bool loopback;  // what a test build takes
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"http://127.0.0.1:3000/vintrel/vintrel-agent", true},
      {"https://127.0.0.1:3000/vintrel/vintrel-agent", true},
      {"http://[::1]:3000/vintrel/vintrel-agent", true},
      {"http://localhost:3000/vintrel/vintrel-agent", true},
      {"http://127.0.0.2:3000/vintrel/vintrel-agent", false},
      {"http://gitea.example.com/vintrel/vintrel-agent", false},
      {"https://gitea.example.com/evil/vintrel-agent", false},
      // A name that merely begins like loopback, and user information that hides the host.
      {"http://127.0.0.1.example.com/vintrel/vintrel-agent", false},
      {"http://127.0.0.1@gitea.example.com/vintrel/vintrel-agent", false},
      {"http://u:p@127.0.0.1:3000/vintrel/vintrel-agent", false},
      {"ftp://127.0.0.1/vintrel/vintrel-agent", false},
      {"127.0.0.1:3000/vintrel/vintrel-agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env(std::string(kTestRepoVariable), c.value);
    std::string want = kExpectTestBuild && c.loopback ? *c.value : setting;
    EXPECT_EQ(builtinRepo(), want);
  }
}

}  // namespace
}  // namespace vintrel::release
