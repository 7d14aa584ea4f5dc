#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <string>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/parent_windows.h"
#include "internal/base/win32.h"

namespace vintrel::cmd {
namespace {

TEST(ProcessPlatform, ReadsTheEnvironmentAsUTF8) {
  Platform p = processPlatform();
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_TEST_VALUE", L"C:\\D\u00e9p\u00f4t\\\U0001F600"));
  EXPECT_EQ(p.getenv("VINTREL_TEST_VALUE"), "C:\\D\u00e9p\u00f4t\\\U0001F600");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_TEST_VALUE", std::wstring(600, L'x').c_str()));
  EXPECT_EQ(p.getenv("VINTREL_TEST_VALUE"), std::string(600, 'x'));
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

// The parent as the system's process list has it, to compare with.
DWORD parentInSnapshot(DWORD pid) {
  base::UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == pid) return e.th32ParentProcessID;
  }
  return 0;
}

TEST(ParentProcess, OfThisProcessAndOfAChildItStarts) {
  auto self = parentProcessID(::GetCurrentProcess());
  ASSERT_TRUE(self) << self.error().text();
  // (0 under Wine for a program started from Linux: no Windows process started it.)
  EXPECT_EQ(*self, parentInSnapshot(::GetCurrentProcessId()));

  // A child, held suspended so that it runs nothing: its parent is this process.
  std::wstring exe(MAX_PATH, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  std::wstring line = L"\"" + exe + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &si, &pi));
  base::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  auto child = parentProcessID(process.get());
  ::TerminateProcess(process.get(), 0);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(*child, ::GetCurrentProcessId());

  // No process behind the handle: an error, not a made-up parent.
  auto none = parentProcessID(nullptr);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("couldn't read the process's parent: NTSTATUS 0x"),
            std::string::npos)
      << none.error().text();
}

}  // namespace
}  // namespace vintrel::cmd
