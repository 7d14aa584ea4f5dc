#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <winternl.h>

#include <charconv>
#include <string>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/elevation_windows.h"
#include "cmd/vintrel-agent/install.h"
#include "internal/base/env.h"
#include "internal/base/stdstreams.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"

namespace vintrel::cmd {

bool tokenElevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

namespace {

// The process's own token; a failure to open it counts as not elevated.
bool processElevated() {
  base::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  return tokenElevated(token.get());
}

// The process's creation time, as a number that orders start times.
base::Result<ULONGLONG> startTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return base::fail(base::lastError());
  }
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

// The service control manager starts services as children of services.exe. A name alone
// proves nothing (any program can be called services.exe), so the parent's full image
// path must be the one in the system folder; and since a parent's id may be reused once
// it has ended, the process behind that id must have started before this one.
base::Result<bool> startedByServiceManager() {
  auto parent = base::parentProcessID(::GetCurrentProcess());
  if (!parent) return base::fail(parent.error());
  if (*parent == 0) return false;
  base::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent));
  if (!process) return base::fail(base::lastError());

  auto parentStart = startTime(process.get());
  if (!parentStart) return base::fail(parentStart.error());
  auto selfStart = startTime(::GetCurrentProcess());
  if (!selfStart) return base::fail(selfStart.error());
  if (*parentStart > *selfStart) return false;

  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
      image.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || image.size() >= 32768) {
      return base::fail(base::lastError());
    }
    image.resize(image.size() * 2);
  }

  std::wstring expected(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(expected.data(), static_cast<UINT>(expected.size()));
  if (n == 0 || n >= expected.size()) return base::fail(base::lastError());
  expected.resize(n);
  if (expected.back() != L'\\') expected += L'\\';
  expected += L"services.exe";
  return ::CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

base::Result<void> startElevated(std::string_view parameters) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return base::fail(base::lastError("couldn't find the agent's own file"));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::wstring params = base::widen(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = self.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  // shell32 is bound here, from the system folder, rather than imported: an imported
  // shell32 would have Wine's (and its dependents') bare-name loads look beside the agent
  // at every start, for what only this one command needs.
  auto shell32 = base::loadSystemLibrary(L"shell32.dll");
  if (!shell32) return base::fail(shell32.error());
  auto shellExecuteEx = base::bind<decltype(&::ShellExecuteExW)>(shell32->get(), "ShellExecuteExW");
  if (!shellExecuteEx) return base::fail(shellExecuteEx.error());
  if (!(*shellExecuteEx)(&info)) return base::fail(base::lastError());
  return {};
}

Platform processPlatform() {
  return Platform{
      .out = base::writeOut,
      .err = base::writeErr,
      .getenv = base::lookupEnv,
      .elevated = processElevated,
      .interrupts = watchConsoleInterrupts,
  };
}

}  // namespace vintrel::cmd
