// Whether the agent's service check says yes when the service control manager really
// starts a program, and no when it does not.
//
//   service_probe check      installs this program as a service, starts it, reads what
//                            it found, removes it; exit status 0 when both answers hold
//   service_probe serve FILE what the service runs: writes the check's answer to FILE
#include <windows.h>

#include <cstdio>
#include <string>

#include "cmd/vintrel-agent/app.h"

namespace {

const wchar_t* const kName = L"VintrelServiceProbe";
// Set by serve before the dispatcher runs, because serviceMain gets no pointer of ours and reads
// the path from here.
std::wstring resultPath;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

// The fields left at zero matter too: no controls are accepted and the exit code is 0.
void setState(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  ::SetServiceStatus(statusHandle, &s);
}

// Registration needs a handler, though the service accepts no stop request and ends by itself.
DWORD WINAPI onControl(DWORD, DWORD, void*, void*) { return NO_ERROR; }

// The order counts: the handle must exist before any state is set, and the answer is written and
// closed before SERVICE_STOPPED, after which the process may end.
void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = ::RegisterServiceCtrlHandlerExW(kName, onControl, nullptr);
  if (statusHandle == nullptr) return;
  setState(SERVICE_RUNNING);
  auto answer = vintrel::cmd::startedByServiceManager();
  // Three outcomes, so that a check that failed isn't taken for a "no".
  const char* text = !answer ? "error" : (*answer ? "yes" : "no");
  if (FILE* f = _wfopen(resultPath.c_str(), L"wb")) {
    std::fputs(text, f);
    std::fclose(f);
  }
  setState(SERVICE_STOPPED);
}

// Blocks in the dispatcher until the service has stopped. Run from a console, the dispatcher fails
// and this returns 1.
int serve(const wchar_t* file) {
  resultPath = file;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), serviceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

// A file that is missing or still empty gives an empty string, which check takes as "no answer
// yet".
std::string readAll(const std::wstring& path) {
  std::string out;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char buf[64];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

int check() {
  auto direct = vintrel::cmd::startedByServiceManager();
  // An error fails the test as a "yes" does; testing for it first keeps *direct from being read
  // without a value.
  if (!direct || *direct) {
    std::printf("started from a console, the check said %s\n", !direct ? "error" : "yes");
    return 1;
  }

  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A result equal to MAX_PATH means the path was cut off.
  if (n == 0 || n == MAX_PATH) return 1;
  std::wstring dir(self, n);
  // Keeps the last backslash: "C:\t\probe.exe" becomes "C:\t\".
  dir.resize(dir.find_last_of(L'\\') + 1);
  // An earlier run's file has to go first, or the loop below would read its old answer.
  std::wstring result = dir + L"service_probe_result.txt";
  ::DeleteFileW(result.c_str());
  // Both paths are quoted, so spaces in them still leave the three arguments that wmain expects
  // for serve.
  std::wstring command = L"\"" + std::wstring(self, n) + L"\" serve \"" + result + L"\"";

  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    std::printf("OpenSCManager failed: %lu\n", ::GetLastError());
    return 1;
  }
  // A service left by an earlier run that was cut short.
  if (SC_HANDLE old = ::OpenServiceW(scm, kName, DELETE)) {
    ::DeleteService(old);
    ::CloseServiceHandle(old);
  }
  SC_HANDLE svc = ::CreateServiceW(scm, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  if (svc == nullptr) {
    std::printf("CreateService failed: %lu\n", ::GetLastError());
    ::CloseServiceHandle(scm);
    return 1;
  }
  int status = 1;
  if (!::StartServiceW(svc, 0, nullptr)) {
    std::printf("StartService failed: %lu\n", ::GetLastError());
  } else {
    std::string got;
    // Polls for up to 30 seconds (300 times 100 ms) and stops at the first content.
    for (int i = 0; i < 300 && got.empty(); ++i) {
      ::Sleep(100);
      got = readAll(result);
    }
    std::printf("started by the service control manager, the check said %s\n",
                got.empty() ? "nothing" : got.c_str());
    status = got == "yes" ? 0 : 1;
    // Gives the service up to 10 seconds to stop, since a deleted service stays registered while
    // it is still running.
    SERVICE_STATUS s{};
    for (int i = 0; i < 100; ++i) {
      if (!::QueryServiceStatus(svc, &s) || s.dwCurrentState == SERVICE_STOPPED) break;
      ::Sleep(100);
    }
  }
  ::DeleteService(svc);
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  ::DeleteFileW(result.c_str());
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"serve") return serve(argv[2]);
  if (argc == 2 && std::wstring(argv[1]) == L"check") return check();
  std::printf("usage: service_probe check\n");
  return 2;
}
