#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <string>
#include <thread>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/elevation_windows.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"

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
// the refusal is shown below with the administrator's filtered token.
TEST(ProcessPlatform, TokenElevationIsRead) {
  Platform p = processPlatform();
  EXPECT_TRUE(p.elevated());
  EXPECT_TRUE(needAdmin(p, "Pairing"));
}

// The filtered token linked to the administrator's own: what Windows gives a program the
// administrator starts without "Run as administrator" (Wine links one too).
base::UniqueHandle filteredToken() {
  base::UniqueHandle own;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.put())) return {};
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!::GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
    return {};
  }
  return base::UniqueHandle(linked.LinkedToken);
}

TEST(TokenElevated, TheFilteredTokenIsNotElevated) {
  base::UniqueHandle own;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.put()));
  EXPECT_TRUE(tokenElevated(own.get()));
  base::UniqueHandle filtered = filteredToken();
  ASSERT_TRUE(filtered) << ::GetLastError();
  TOKEN_ELEVATION_TYPE type{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(filtered.get(), TokenElevationType, &type, sizeof type, &size));
  EXPECT_EQ(type, TokenElevationTypeLimited);
  EXPECT_FALSE(tokenElevated(filtered.get()));
  // A token that can't be asked counts as not elevated.
  EXPECT_FALSE(tokenElevated(nullptr));

  Platform p = processPlatform();
  p.elevated = [&] { return tokenElevated(filtered.get()); };
  auto r = needAdmin(p, "Pairing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Pairing needs PowerShell run as administrator (right-click \u203A Run as "
            "administrator)");
}

struct Ran {
  DWORD status = 0;
  std::string out, err;
};

std::string drain(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

// Runs the built agent with `args` as a primary token made from `token` would run it,
// its output and error into pipes, its input from NUL.
Ran runAgentAs(HANDLE token, const std::wstring& args) {
  Ran ran;
  ran.status = 0xFFFFFFFF;
  base::UniqueHandle primary;
  if (!::DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                          SecurityImpersonation, TokenPrimary, primary.put())) {
    ran.err = "DuplicateTokenEx: " + std::to_string(::GetLastError());
    return ran;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  base::UniqueHandle outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(outRead.put(), outWrite.put(), &inherit, 0) ||
      !::CreatePipe(errRead.put(), errWrite.put(), &inherit, 0)) {
    ran.err = "CreatePipe: " + std::to_string(::GetLastError());
    return ran;
  }
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  base::UniqueFile input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
  const std::wstring exe = base::widen(VINTREL_AGENT_EXE);
  std::wstring line = L"\"" + exe + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input.get();
  si.hStdOutput = outWrite.get();
  si.hStdError = errWrite.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessAsUserW(primary.get(), exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, nullptr, &si, &pi)) {
    ran.err = "CreateProcessAsUserW: " + std::to_string(::GetLastError());
    return ran;
  }
  base::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  outWrite.reset();
  errWrite.reset();
  std::thread errReader([&] { ran.err = drain(errRead.get()); });
  ran.out = drain(outRead.get());
  errReader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  ::GetExitCodeProcess(process.get(), &ran.status);
  return ran;
}

// The agent started with the administrator's filtered token refuses each command that
// changes the machine, before doing anything, with the words that tell what to do.
TEST(TokenElevated, TheAgentWithAFilteredTokenRefusesWhatNeedsAnAdministrator) {
  base::UniqueHandle filtered = filteredToken();
  ASSERT_TRUE(filtered) << ::GetLastError();
  const std::string tail =
      " needs PowerShell run as administrator (right-click \u203A Run as "
      "administrator)\n";
  struct Case {
    std::wstring args;
    std::string err;
  } cases[] = {
      {L"install", "error: Installing the service" + tail},
      {L"uninstall", "error: Removing the service" + tail},
      {L"pair https://dashboard.example.com ABCD-1234", "error: Pairing" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::narrow(c.args));
    Ran ran = runAgentAs(filtered.get(), c.args);
    EXPECT_EQ(ran.status, 1u);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
  // The same agent with the elevated token gets past the check, and install then stops at
  // the configuration it was pointed to, which it looks at only after the check.
  base::UniqueHandle own;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, own.put()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VINTREL_AGENT_CONFIG", L"C:\\no-such-folder\\c.json"));
  Ran elevated = runAgentAs(own.get(), L"install");
  ::SetEnvironmentVariableW(L"VINTREL_AGENT_CONFIG", nullptr);
  EXPECT_EQ(elevated.status, 1u);
  EXPECT_EQ(elevated.err.find("needs PowerShell run as administrator"), std::string::npos)
      << elevated.err;
  EXPECT_NE(elevated.err.find("VINTREL_AGENT_CONFIG names C:\\no-such-folder\\c.json"),
            std::string::npos)
      << elevated.err;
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
  auto self = base::parentProcessID(::GetCurrentProcess());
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
  auto child = base::parentProcessID(process.get());
  ::TerminateProcess(process.get(), 0);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(*child, ::GetCurrentProcessId());

  // No process behind the handle: an error, not a made-up parent.
  auto none = base::parentProcessID(nullptr);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("couldn't read the process's parent: NTSTATUS 0x"),
            std::string::npos)
      << none.error().text();
}

}  // namespace
}  // namespace vintrel::cmd
