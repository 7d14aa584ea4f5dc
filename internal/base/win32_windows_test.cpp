/*
 * Exercises the Win32 helpers against the real system: the form of error texts, then loading a
 * library and binding its functions. Expectations avoid Windows' full wording and check its shape
 * or the prefix added here.
 */
#include <windows.h>

#include <winhttp.h>

#include <gtest/gtest.h>

#include "internal/base/win32.h"

namespace vintrel::base {
namespace {

TEST(Win32Error, WindowsWordingInTheFormOfErrorTexts) {
  Error e = win32Error(ERROR_ACCESS_DENIED);
  const std::string& t = e.text();
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(t.front() >= 'a' && t.front() <= 'z') << t;
  EXPECT_NE(t.back(), '.') << t;
  EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << t;
  ASSERT_NE(e.as<Win32Code>(), nullptr);
  EXPECT_EQ(e.as<Win32Code>()->code, static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Windows is expected to have no text for this code, so the fallback prints it in decimal:
  // 0x2345678 is 36984440.
  Error unknown = win32Error("reading x", 0x2345678);
  EXPECT_EQ(unknown.text(), "reading x: windows error 36984440");
  EXPECT_EQ(unknown.as<Win32Code>()->code, 0x2345678u);
}

TEST(LoadSystemLibrary, BindsByNameAndReportsWhatIsMissing) {
  auto winhttp = loadSystemLibrary(L"winhttp.dll");
  ASSERT_TRUE(winhttp) << winhttp.error().text();
  // The function appears only inside decltype, which is not evaluated, so its address comes from
  // the lookup by name.
  auto check = bind<decltype(&WinHttpCheckPlatform)>(winhttp->get(), "WinHttpCheckPlatform");
  ASSERT_TRUE(check) << check.error().text();
  auto missing = bind<void (*)()>(winhttp->get(), "NoSuchFunction");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("couldn't find NoSuchFunction: "))
      << missing.error().text();

  auto absent = loadSystemLibrary(L"vintrel-no-such-library.dll");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().text().starts_with("couldn't load vintrel-no-such-library.dll: "))
      << absent.error().text();
}

}  // namespace
}  // namespace vintrel::base
