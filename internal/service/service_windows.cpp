#include <windows.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/service.h"

namespace vintrel::service {
namespace {

// What one run of the dispatcher shares between its callbacks. A process runs one
// service, so one is enough.
struct Dispatch {
  std::wstring name;
  handler* h = nullptr;
  // Windows waits for the control handler's answer, so controls are never refused for
  // want of room.
  Requests requests{std::numeric_limits<std::size_t>::max()};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;
  Status current;  // the status last reported, which each request carries
  std::optional<base::Error> failed;
};
Dispatch* active = nullptr;

void report(Dispatch& d, const Status& s, DWORD exitCode = NO_ERROR, DWORD serviceSpecific = 0) {
  {
    std::lock_guard lock(d.mu);
    d.current = s;
  }
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = exitCode;
  st.dwServiceSpecificExitCode = serviceSpecific;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  (void)::SetServiceStatus(d.statusHandle, &st);
}

DWORD WINAPI control(DWORD code, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto& d = *static_cast<Dispatch*>(context);
  ChangeRequest r{.control = code,
                  .eventType = eventType,
                  .eventData = reinterpret_cast<std::uintptr_t>(eventData)};
  {
    std::lock_guard lock(d.mu);
    r.current = d.current;
  }
  (void)d.requests.trySend(r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *active;
  d.statusHandle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), control, &d);
  if (d.statusHandle == nullptr) {
    d.failed = base::lastError("couldn't register the service's control handler");
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(base::narrow(argv[i]));
  handler::Exit exit = d.h->Execute(args, d.requests, [&d](const Status& s) { report(d, s); });
  if (exit.serviceSpecific) {
    report(d, Status{.state = kStopped}, ERROR_SERVICE_SPECIFIC_ERROR, exit.code);
  } else {
    report(d, Status{.state = kStopped}, exit.code);
  }
  // The loop is past its limit and still running: whatever it does is cut off here,
  // before the objects it uses are taken down under it.
  if (!d.h->loopFinished()) ::ExitProcess(exit.code);
}

}  // namespace

base::Result<void> Run(std::string_view name, handler& h) {
  Dispatch d;
  d.name = base::widen(name);
  d.h = &h;
  active = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  const bool ok = ::StartServiceCtrlDispatcherW(table);
  const DWORD code = ::GetLastError();
  active = nullptr;
  if (!ok) return base::fail(base::win32Error("couldn't reach the service control manager", code));
  if (d.failed) return base::fail(*d.failed);
  return {};
}

}  // namespace vintrel::service
