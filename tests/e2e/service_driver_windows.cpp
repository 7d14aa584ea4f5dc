// Drives a service through Wine's service control manager for the end-to-end tests,
// one step per run, and prints what it saw as one line of words the tests read:
//
//   service_driver install NAME COMMAND   registers COMMAND (a whole command line) as NAME,
//                                         run on demand as "NT AUTHORITY\LocalService"
//   service_driver start NAME             "started", or "failed CODE MS" with the time
//                                         StartService took
//   service_driver wait NAME STATE MS     waits for a state (running, stopped): "STATE"
//   service_driver stop NAME              sends Stop and waits up to 15 s for the service
//                                         to stop: "stopped EXITCODE MS" (MS from the
//                                         request), or "timeout STATE"
//   service_driver remove NAME            "removed", even when it was not there
//   service_driver hold NAME MS           sleeps: Wine ends the services when no other
//                                         program runs, so a test keeps this one running
//
// Exit status 0 when the step went as said, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE v) : h(v) {}
  ~Handle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

const char* stateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "start-pending";
    case SERVICE_STOP_PENDING:
      return "stop-pending";
    case SERVICE_RUNNING:
      return "running";
    default:
      return "other";
  }
}

int fail(const char* what) {
  std::printf("%s failed %lu\n", what, ::GetLastError());
  return 1;
}

int install(SC_HANDLE scm, const wchar_t* name, const wchar_t* command) {
  if (Handle old{::OpenServiceW(scm, name, DELETE)}) ::DeleteService(old.h);
  Handle svc{::CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command, nullptr, nullptr,
                              nullptr, L"NT AUTHORITY\\LocalService", nullptr)};
  if (!svc) return fail("CreateService");
  std::printf("installed\n");
  return 0;
}

int start(SC_HANDLE scm, const wchar_t* name) {
  Handle svc{::OpenServiceW(scm, name, SERVICE_START)};
  if (!svc) return fail("OpenService");
  ULONGLONG began = ::GetTickCount64();
  if (!::StartServiceW(svc.h, 0, nullptr)) {
    DWORD code = ::GetLastError();
    std::printf("failed %lu %llu\n", code, ::GetTickCount64() - began);
    return 1;
  }
  std::printf("started\n");
  return 0;
}

int wait(SC_HANDLE scm, const wchar_t* name, const wchar_t* state, DWORD ms) {
  Handle svc{::OpenServiceW(scm, name, SERVICE_QUERY_STATUS)};
  if (!svc) return fail("OpenService");
  DWORD want = std::wcscmp(state, L"running") == 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
  SERVICE_STATUS s{};
  for (ULONGLONG end = ::GetTickCount64() + ms;;) {
    if (!::QueryServiceStatus(svc.h, &s)) return fail("QueryServiceStatus");
    if (s.dwCurrentState == want || ::GetTickCount64() >= end) break;
    ::Sleep(50);
  }
  std::printf("%s\n", stateName(s.dwCurrentState));
  return s.dwCurrentState == want ? 0 : 1;
}

int stop(SC_HANDLE scm, const wchar_t* name) {
  Handle svc{::OpenServiceW(scm, name, SERVICE_STOP | SERVICE_QUERY_STATUS)};
  if (!svc) return fail("OpenService");
  SERVICE_STATUS s{};
  ULONGLONG began = ::GetTickCount64();
  if (!::ControlService(svc.h, SERVICE_CONTROL_STOP, &s)) return fail("ControlService");
  for (;;) {
    if (!::QueryServiceStatus(svc.h, &s)) return fail("QueryServiceStatus");
    ULONGLONG took = ::GetTickCount64() - began;
    if (s.dwCurrentState == SERVICE_STOPPED) {
      std::printf("stopped %lu %llu\n", s.dwWin32ExitCode, took);
      return 0;
    }
    if (took > 15000) {
      std::printf("timeout %s\n", stateName(s.dwCurrentState));
      return 1;
    }
    ::Sleep(20);
  }
}

int remove(SC_HANDLE scm, const wchar_t* name) {
  if (Handle svc{::OpenServiceW(scm, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS)}) {
    SERVICE_STATUS s{};
    if (::QueryServiceStatus(svc.h, &s) && s.dwCurrentState != SERVICE_STOPPED) {
      ::ControlService(svc.h, SERVICE_CONTROL_STOP, &s);
      for (int i = 0;
           i < 200 && ::QueryServiceStatus(svc.h, &s) && s.dwCurrentState != SERVICE_STOPPED; ++i) {
        ::Sleep(50);
      }
    }
    ::DeleteService(svc.h);
  }
  std::printf("removed\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::printf("usage: service_driver install|start|wait|stop|remove NAME ...\n");
    return 2;
  }
  Handle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!scm) return fail("OpenSCManager");
  const std::wstring step = argv[1];
  const wchar_t* name = argv[2];
  if (step == L"install" && argc == 4) return install(scm.h, name, argv[3]);
  if (step == L"start") return start(scm.h, name);
  if (step == L"wait" && argc == 5)
    return wait(scm.h, name, argv[3], std::wcstoul(argv[4], nullptr, 10));
  if (step == L"stop") return stop(scm.h, name);
  if (step == L"remove") return remove(scm.h, name);
  if (step == L"hold" && argc == 4) {
    ::Sleep(std::wcstoul(argv[3], nullptr, 10));
    return 0;
  }
  std::printf("unknown step\n");
  return 2;
}
