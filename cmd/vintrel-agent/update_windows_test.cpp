#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <winver.h>

#include <string>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/utf.h"
#include "internal/config/protect.h"
#include "internal/release/peversion.h"

namespace vintrel::cmd {
namespace {

// The built agent's version resource, as Windows' own reader and as the update's reader
// see it: both give the build's version text.
TEST(VersionResource, TheAgentCarriesItsVersion) {
  const std::wstring exe = base::widen(VINTREL_AGENT_EXE);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT len = 0;
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &len)) {
      return std::string("<none>");
    }
    return base::narrow(std::wstring(value, len > 0 ? len - 1 : 0));
  };
  EXPECT_EQ(text(L"ProductVersion"), kVersion);
  EXPECT_EQ(text(L"FileVersion"), kVersion);
  EXPECT_EQ(text(L"OriginalFilename"), "vintrel-agent.exe");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(std::string(kVersion).rfind(numbers, 0), 0u) << numbers;

  // A test build trusts the test key, and says so; a release build says nothing of it.
  if (VINTREL_EXPECT_TEST_BUILD) {
    EXPECT_EQ(text(L"PrivateBuild"), "test build: trusts the published test key");
    EXPECT_NE(fixed->dwFileFlags & VS_FF_PRIVATEBUILD, 0u) << fixed->dwFileFlags;
  } else {
    EXPECT_EQ(text(L"PrivateBuild"), "<none>");
    EXPECT_EQ(fixed->dwFileFlags & VS_FF_PRIVATEBUILD, 0u) << fixed->dwFileFlags;
  }
  EXPECT_NE(fixed->dwFileFlagsMask & VS_FF_PRIVATEBUILD, 0u) << fixed->dwFileFlagsMask;

  auto bytes = config::readFile(VINTREL_AGENT_EXE, 64 << 20);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(release::ProductVersion(*bytes), kVersion);
}

}  // namespace
}  // namespace vintrel::cmd
