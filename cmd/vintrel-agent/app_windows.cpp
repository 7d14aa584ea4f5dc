#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/env.h"
#include "internal/base/stdstreams.h"
#include "internal/base/win32.h"

namespace vintrel::cmd {
namespace {

// A failure to ask counts as not elevated.
bool tokenElevated() {
  base::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

// The process's creation time, as a number that orders start times.
base::Result<ULONGLONG> startTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return base::fail(base::lastError());
  }
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The id of this process's parent, as the process list gives it; 0 when absent.
base::Result<DWORD> parentID() {
  base::UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return base::fail(base::lastError());
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  }
  return 0;
}

}  // namespace

// The service control manager starts services as children of services.exe. A name alone
// proves nothing (any program can be called services.exe), so the parent's full image
// path must be the one in the system folder; and since a parent's id may be reused once
// it has ended, the process behind that id must have started before this one.
base::Result<bool> startedByServiceManager() {
  auto parent = parentID();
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

Platform processPlatform() {
  return Platform{
      .out = base::writeOut,
      .err = base::writeErr,
      .getenv = base::lookupEnv,
      .elevated = tokenElevated,
      .interrupts = watchConsoleInterrupts,
  };
}

}  // namespace vintrel::cmd
