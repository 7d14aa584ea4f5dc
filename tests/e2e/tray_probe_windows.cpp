// Looks at and pokes the tray program from outside for tray_test.sh, the way the shell
// does, one step per run, printing one line of words:
//
//   tray_probe window              "window PID" for the tray's hidden window, or "none"
//   tray_probe gone MS             waits up to MS for the window to go: "gone", or "still PID"
//   tray_probe count NAME          how many processes run the executable NAME: "N"
//   tray_probe click EVENT         posts the icon's callback message with EVENT in the low word
//                                  of lParam (contextmenu, select, keyselect, balloonclick),
//                                  anchored at the cursor, as the shell does for version 4
//                                  icons: "posted"
//   tray_probe menu                "menu LEFT TOP RIGHT BOTTOM" of the open popup menu, or "none"
//   tray_probe delete              removes the tray's icon from the notification area (as an
//                                  Explorer that died would lose it): "deleted" or "failed"
//   tray_probe taskbar             broadcasts "TaskbarCreated", as a restarted Explorer does:
//                                  "broadcast"
//   tray_probe squat MS            holds an event under the tray's mutex name for MS, so
//                                  that the tray can't make its mutex
//   tray_probe dialog              the texts of the message box titled "Vintrel agent", one per
//                                  line, and closes it with OK; "none" when there is none
//   tray_probe keep MS             holds a hidden window for MS, which keeps Wine's desktop up
//   tray_probe service NAME        runs as the service NAME until it is told to stop
//   tray_probe balloons            how many balloon notices are on screen: "N"
//   tray_probe update ...          (a stand-in for the agent's update) writes its arguments and
//                                  folder to update.txt beside itself and ends with 1
//   tray_probe                     (no argument; a stand-in for a new tray program) writes
//                                  its process id to relaunched.txt beside itself and ends
//
// Exit status 0 when the step went as said, 1 otherwise.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kClass[] = L"VintrelAgentTray";
constexpr UINT kIconMessage = WM_APP + 1;

HWND trayWindow() { return ::FindWindowW(kClass, nullptr); }

int window() {
  HWND w = trayWindow();
  if (w == nullptr) {
    std::printf("none\n");
    return 1;
  }
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  std::printf("window %lu\n", pid);
  return 0;
}

int gone(DWORD ms) {
  ULONGLONG end = ::GetTickCount64() + ms;
  for (;;) {
    HWND w = trayWindow();
    if (w == nullptr) {
      std::printf("gone\n");
      return 0;
    }
    if (::GetTickCount64() >= end) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      std::printf("still %lu\n", pid);
      return 1;
    }
    ::Sleep(100);
  }
}

int count(const wchar_t* name) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    std::printf("failed %lu\n", ::GetLastError());
    return 1;
  }
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (::_wcsicmp(e.szExeFile, name) == 0) ++n;
  }
  ::CloseHandle(snap);
  std::printf("%d\n", n);
  return 0;
}

int click(const wchar_t* event) {
  struct {
    const wchar_t* name;
    UINT code;
  } const events[] = {{L"contextmenu", WM_CONTEXTMENU},
                      {L"select", NIN_SELECT},
                      {L"keyselect", NIN_KEYSELECT},
                      {L"balloonclick", NIN_BALLOONUSERCLICK}};
  UINT code = 0;
  for (const auto& e : events) {
    if (std::wcscmp(e.name, event) == 0) code = e.code;
  }
  HWND w = trayWindow();
  if (code == 0 || w == nullptr) {
    std::printf("failed\n");
    return 1;
  }
  POINT p{};
  ::GetCursorPos(&p);
  // Version 4: wParam holds the anchor's coordinates, lParam the event and the icon's id.
  WPARAM anchor = MAKEWPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y));
  if (!::PostMessageW(w, kIconMessage, anchor, MAKELPARAM(code, 1))) {
    std::printf("failed %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("posted\n");
  return 0;
}

int menu() {
  // The class of popup menus.
  HWND m = ::FindWindowW(L"#32768", nullptr);
  RECT r{};
  if (m == nullptr || !::IsWindowVisible(m) || !::GetWindowRect(m, &r)) {
    std::printf("none\n");
    return 1;
  }
  std::printf("menu %ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
  return 0;
}

int keep(DWORD ms) {
  HWND w = ::CreateWindowExW(0, L"STATIC", L"tray_probe", 0, 0, 0, 0, 0, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  if (w == nullptr) return 1;
  ::SetTimer(w, 1, ms, nullptr);
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.message == WM_TIMER) break;
    ::DispatchMessageW(&m);
  }
  return 0;
}

BOOL CALLBACK countBalloon(HWND w, LPARAM count) {
  wchar_t cls[64];
  if (::GetClassNameW(w, cls, 64) != 0 && ::_wcsicmp(cls, L"tooltips_class32") == 0 &&
      ::IsWindowVisible(w) && (::GetWindowLongW(w, GWL_STYLE) & 0x40) != 0) {  // TTS_BALLOON
    ++*reinterpret_cast<int*>(count);
  }
  return TRUE;
}

int balloons() {
  int n = 0;
  ::EnumWindows(countBalloon, reinterpret_cast<LPARAM>(&n));
  std::printf("%d\n", n);
  return 0;
}

int squat(DWORD ms) {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\VintrelAgentTray");
  if (e == nullptr) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  ::Sleep(ms);
  ::CloseHandle(e);
  return 0;
}

BOOL CALLBACK printText(HWND w, LPARAM) {
  wchar_t cls[64], text[1024];
  if (::GetClassNameW(w, cls, 64) != 0 && ::_wcsicmp(cls, L"Static") == 0 &&
      ::GetWindowTextW(w, text, 1024) > 0) {
    // As UTF-8, which the test compares with its own text.
    char utf8[4096];
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n > 0) std::printf("%s\n", utf8);
  }
  return TRUE;
}

int dialog() {
  HWND d = ::FindWindowW(L"#32770", L"Vintrel agent");
  if (d == nullptr) {
    std::printf("none\n");
    return 1;
  }
  ::EnumChildWindows(d, printText, 0);
  ::PostMessageW(d, WM_COMMAND, IDOK, 0);
  return 0;
}

int deleteIcon() {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = trayWindow();
  d.uID = 1;
  if (d.hWnd == nullptr || !::Shell_NotifyIconW(NIM_DELETE, &d)) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("deleted\n");
  return 0;
}

int taskbar() {
  UINT m = ::RegisterWindowMessageW(L"TaskbarCreated");
  ::PostMessageW(HWND_BROADCAST, m, 0, 0);
  std::printf("broadcast\n");
  return 0;
}

// The service: reports running at once and stopped when told to stop.
SERVICE_STATUS_HANDLE status = nullptr;
HANDLE stopped = nullptr;
wchar_t serviceName[256];

void report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(status, &s);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    ::SetEvent(stopped);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  status = ::RegisterServiceCtrlHandlerExW(serviceName, handler, nullptr);
  if (status == nullptr) return;
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(stopped, INFINITE);
  report(SERVICE_STOPPED);
}

int service(const wchar_t* name) {
  std::wcsncpy(serviceName, name, 255);
  stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYW table[] = {{serviceName, serviceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

// A file beside this program, opened for writing.
FILE* beside(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring file(path, n);
  file = file.substr(0, file.find_last_of(L'\\') + 1) + name;
  return ::_wfopen(file.c_str(), L"w");
}

int relaunched() {
  FILE* f = beside(L"relaunched.txt");
  if (f == nullptr) return 1;
  std::fprintf(f, "%lu\n", ::GetCurrentProcessId());
  std::fclose(f);
  return 0;
}

int update(int argc, wchar_t** argv) {
  FILE* f = beside(L"update.txt");
  if (f == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%ls", i > 1 ? " " : "", argv[i]);
  wchar_t dir[MAX_PATH];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH, dir);
  std::fprintf(f, "\n%ls\n", n > 0 && n < MAX_PATH ? dir : L"?");
  std::fclose(f);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return relaunched();
  std::wstring step = argv[1];
  if (step == L"window") return window();
  if (step == L"gone" && argc == 3) return gone(std::wcstoul(argv[2], nullptr, 10));
  if (step == L"count" && argc == 3) return count(argv[2]);
  if (step == L"click" && argc == 3) return click(argv[2]);
  if (step == L"menu") return menu();
  if (step == L"delete") return deleteIcon();
  if (step == L"balloons") return balloons();
  if (step == L"squat" && argc == 3) return squat(std::wcstoul(argv[2], nullptr, 10));
  if (step == L"dialog") return dialog();
  if (step == L"update") return update(argc, argv);
  if (step == L"keep" && argc == 3) return keep(std::wcstoul(argv[2], nullptr, 10));
  if (step == L"taskbar") return taskbar();
  if (step == L"service" && argc == 3) return service(argv[2]);
  std::printf(
      "usage: tray_probe window|gone MS|count NAME|click EVENT|menu|delete|keep "
      "MS|balloons|taskbar|service "
      "NAME\n");
  return 1;
}
