// Drives the payload and the signed-in start from inside Wine for session_test.sh:
//   session_probe place FILE          writes the payload this program carries to FILE
//   session_probe start PROGRAM OUT   startAsSignedInUser(PROGRAM); writes "ok" or
//                                     "error: <text>" to OUT (a program started inside
//                                     Wine's desktop has no console to print to)
//   session_probe shell SECONDS READY stands in for a desktop shell: makes a window the
//                                     shell window of its desktop, writes READY and keeps
//                                     the window that long
//   session_probe resource EXE FILE   writes the TRAY resource of the executable EXE, as
//                                     carried (compressed), to FILE
//   session_probe user-start          StartForUser(): prints "ok" or "error: <text>"
//   session_probe user-stop           StopForUser(), the same way
//   session_probe service             runs as the service VintrelAgent: reports running
//                                     and stops when asked
// Exit status 0 on success, 1 on failure, 2 on bad usage.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/embedded/embedded.h"
#include "internal/service/session.h"

namespace {

bool writeFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The smallest service: running until it is told to stop.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;

void report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(statusHandle, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    ::SetEvent(stopRequested);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = ::RegisterServiceCtrlHandlerExW(L"VintrelAgent", control, nullptr);
  if (statusHandle == nullptr) return;
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(stopRequested, INFINITE);
  report(SERVICE_STOPPED);
}

int printResult(const vintrel::base::Result<void>& r) {
  std::printf("%s\n", r ? "ok" : ("error: " + r.error().text()).c_str());
  return r ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == L"place") {
    auto tray = vintrel::embedded::Tray();
    if (tray.empty()) return 1;
    return writeFile(args[1], std::string(reinterpret_cast<const char*>(tray.data()), tray.size()))
               ? 0
               : 1;
  }
  if (args.size() == 3 && args[0] == L"start") {
    auto r = vintrel::service::startAsSignedInUser(vintrel::base::narrow(args[1]));
    std::string line = r ? "ok\n" : "error: " + r.error().text() + "\n";
    if (!writeFile(args[2], line)) return 1;
    return r ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == L"shell") {
    // Wine's explorer desktop has a taskbar but names no shell window, which Windows'
    // Explorer does; SetShellWindow is what a shell calls, and no header declares it.
    using setShellWindow = BOOL(WINAPI*)(HWND);
    auto set = reinterpret_cast<setShellWindow>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
    HWND w = ::CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               nullptr, nullptr);
    if (set == nullptr || w == nullptr || !set(w) || !writeFile(args[2], "ready\n")) return 1;
    const ULONGLONG end = ::GetTickCount64() + 1000ull * std::stoul(args[1]);
    while (::GetTickCount64() < end) {
      MSG m;
      while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
      ::Sleep(50);
    }
    return 0;
  }
  if (args.size() == 3 && args[0] == L"resource") {
    HMODULE m = ::LoadLibraryExW(args[1].c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (m == nullptr) return 1;
    HRSRC info = ::FindResourceW(m, L"TRAY", MAKEINTRESOURCEW(10));  // RT_RCDATA
    HGLOBAL loaded = info != nullptr ? ::LoadResource(m, info) : nullptr;
    const char* bytes =
        loaded != nullptr ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (bytes == nullptr) return 1;
    return writeFile(args[2], std::string(bytes, ::SizeofResource(m, info))) ? 0 : 1;
  }
  if (args.size() == 1 && args[0] == L"user-start") {
    return printResult(vintrel::service::StartForUser());
  }
  if (args.size() == 1 && args[0] == L"user-stop") {
    return printResult(vintrel::service::StopForUser());
  }
  if (args.size() == 1 && args[0] == L"service") {
    stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t name[] = L"VintrelAgent";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  return 2;
}
