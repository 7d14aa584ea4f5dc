/*
 * Runs the real Windows platform against the test process's own environment and token. Variables
 * are set through the wide Windows call and read back through `Platform::getenv`, which covers the
 * conversion to UTF-8. The environment belongs to the whole process, so a test that sets a
 * variable also deletes it.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "cmd/vintrel-agent/app.h"

namespace vintrel::cmd {
namespace {

TEST(ProcessPlatform, ReadsTheEnvironmentAsUTF8) {
  Platform p = processPlatform();
  // The emoji takes two UTF-16 units here and four bytes in UTF-8.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_TEST_VALUE", L"C:\\D\u00e9p\u00f4t\\\U0001F600"));
  EXPECT_EQ(p.getenv("VINTREL_TEST_VALUE"), "C:\\D\u00e9p\u00f4t\\\U0001F600");
  // 600 characters is more than MAX_PATH (260), so a read limited to a buffer of that size would
  // fail.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_TEST_VALUE", std::wstring(600, L'x').c_str()));
  EXPECT_EQ(p.getenv("VINTREL_TEST_VALUE"), std::string(600, 'x'));
  // A null value deletes the variable, which must read as absent, not as empty.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_TEST_VALUE", nullptr));
  EXPECT_EQ(p.getenv("VINTREL_TEST_VALUE"), std::nullopt);
}

TEST(ProcessPlatform, EmptyConfigVariableMeansDefault) {
  Platform p = processPlatform();
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_AGENT_CONFIG", L""));
  const std::string fallback = configPath(p);
  EXPECT_TRUE(fallback.ends_with("\\VintrelAgent\\config.json")) << fallback;
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_AGENT_CONFIG", L"D:\\c.json"));
  EXPECT_EQ(configPath(p), "D:\\c.json");
  ::SetEnvironmentVariableW(L"VINTREL_AGENT_CONFIG", nullptr);
}

// Wine runs every program as an administrator, so the token reads as elevated there;
// the refusal itself is tested with a stand-in.
TEST(ProcessPlatform, TokenElevationIsRead) {
  Platform p = processPlatform();
  EXPECT_TRUE(p.elevated());
  EXPECT_TRUE(needAdmin(p, "Pairing"));
}

}  // namespace
}  // namespace vintrel::cmd
