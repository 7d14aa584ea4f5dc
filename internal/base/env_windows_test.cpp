/*
 * Sets one variable through the wide Win32 call, reads it back with lookupEnv, and compares the
 * UTF-8 result for each table row.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "internal/base/env.h"

namespace vintrel::base {
namespace {

TEST(LookupEnv, ReadsTheProcessEnvironmentAsUTF8) {
  const wchar_t* name = L"VINTREL_TEST_LOOKUP";
  struct Case {
    const char* what;
    const wchar_t* value;  // null: not set
    std::optional<std::string> want;
  };
  // 600 units don't fit the 256 that lookupEnv starts with, so this row takes its second pass with
  // a buffer of 601.
  const std::wstring longer(600, L'x');
  const Case cases[] = {
      {"beyond ASCII", L"C:\\D\u00e9p\u00f4t\\\U0001F600", "C:\\D\u00e9p\u00f4t\\\U0001F600"},
      {"longer than the first buffer", longer.c_str(), std::string(600, 'x')},
      {"set to nothing", L"", ""},
      {"not set", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(::SetEnvironmentVariableW(name, c.value));
    EXPECT_EQ(lookupEnv("VINTREL_TEST_LOOKUP"), c.want);
  }
  ::SetEnvironmentVariableW(name, nullptr);
}

}  // namespace
}  // namespace vintrel::base
