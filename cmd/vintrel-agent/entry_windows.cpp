// vintrel-agent.exe: started by the service control manager it runs as the service;
// otherwise its first argument names a command.
#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"

namespace {

using vintrel::base::Result;

// The service control manager starts services as children of services.exe; a console
// start has another parent. Any failure to tell counts as "not a service".
Result<bool> startedByServiceManager() {
  vintrel::base::UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return vintrel::base::fail(vintrel::base::lastError());
  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::vector<PROCESSENTRY32W> all;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    all.push_back(e);
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  if (parent == 0) return false;
  for (const auto& p : all) {
    if (p.th32ProcessID == parent) {
      return ::CompareStringOrdinal(p.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
    }
  }
  return false;
}

// Service mode arrives with the service handler; until then a service start fails
// quietly, as service mode reports to the event log and never to a console.
Result<void> runService() { return vintrel::base::fail("service mode isn't part of this build"); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (auto service = startedByServiceManager(); service && *service) {
    return runService() ? 0 : 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vintrel::base::narrow(argv[i]));
  auto platform = vintrel::cmd::processPlatform();
  return vintrel::cmd::runConsole(args, platform);
}
