// The tray program's Windows half: the single-instance mutex, the hidden window and its
// procedure, the notification-area icon, the menu, the notices, and the tasks that poll
// the service and check for releases. What the icon, menu and notices show is decided in
// model.cpp; this file makes the calls.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/stop.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/release/release.h"
#include "internal/service/health.h"
#include "internal/service/info.h"
#include "internal/service/session.h"
#include "internal/service/state.h"
#include "internal/tray/icon.h"
#include "internal/tray/model.h"
#include "internal/tray/told.h"
#include "internal/tray/tray.h"
#include "internal/tray/win32.h"

namespace vintrel::tray {
namespace {

using std::chrono::system_clock;

// The window's messages: the icon's callback, and what the other tasks ask of the
// window's thread.
constexpr UINT kIconMessage = WM_APP + 1;
// This and the messages below carry no data of their own: the sender first changes app's state or
// notice under the lock, then posts, and the window's thread reads it back.
constexpr UINT kRedrawMessage = WM_APP + 2;
constexpr UINT kNoticeMessage = WM_APP + 3;
constexpr UINT kQuitMessage = WM_APP + 4;
constexpr UINT kRelaunchMessage = WM_APP + 5;

constexpr UINT kIconId = 1;
constexpr wchar_t kMutexName[] = L"Local\\VintrelAgentTray";
constexpr wchar_t kClassName[] = L"VintrelAgentTray";
constexpr wchar_t kWindowTitle[] = L"Vintrel agent";
constexpr wchar_t kAgentName[] = L"vintrel-agent.exe";

// The one object of the program. It is never destroyed: the tasks may still run while
// the process ends.
struct program {
  // Set once in Run before the window exists; it points into the static table behind UI(), so it
  // stays valid for the whole process.
  const ui* f = nullptr;
  std::wstring exe;
  system_clock::time_point exeMod{};  // zero when it couldn't be read
  std::wstring mainExe;
  release::Checker checker;
  HWND hwnd = nullptr;
  UINT taskbarCreated = 0;
  // Owned here; releaseMutex closes it and sets it to null.
  HANDLE mutex = nullptr;
  int iconSize = 16;
  IconCache<HICON> icons;  // the window's thread only

  std::mutex mu;  // guards state and notice
  State state;
  std::optional<Notice> notice;
};
// Null until Run holds the mutex and knows its own path; windowProc checks for that.
program* app = nullptr;

// Gives a copy, so callers can draw, build menus or call the shell without holding the lock.
State snapshot() {
  std::lock_guard lock(app->mu);
  return app->state;
}

// What set changes; each field given replaces the state's.
struct change {
  std::optional<std::string> busy;
  std::optional<service::Queried> queried;
  std::optional<std::string> update;
};

// The old values are swapped out, so they are destroyed after the lock is let go.
void set(change c) {
  {
    std::lock_guard lock(app->mu);
    if (c.busy) std::swap(app->state.Busy, *c.busy);
    // State and control right change under one lock, so no snapshot pairs a new state with an old
    // right.
    if (c.queried) {
      app->state.Service = c.queried->state;
      app->state.CanControl = c.queried->canControl;
    }
    if (c.update) std::swap(app->state.Update, *c.update);
  }
  // Posting returns without waiting for the window's thread, so a worker never blocks on drawing.
  app->f->postMessage(app->hwnd, kRedrawMessage, 0, 0);
}

// There is one slot, and the latest notice wins. If two are set before the window's thread gets to
// them, the first message shows the second notice and the second message finds the slot empty.
void notify(std::string title, std::string text) {
  std::optional<Notice> n = Notice{std::move(title), std::move(text)};
  {
    std::lock_guard lock(app->mu);
    std::swap(app->notice, n);
  }
  app->f->postMessage(app->hwnd, kNoticeMessage, 0, 0);
}

// Copies fitted UTF-16 text with its terminator into a fixed field.
template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::u16string& text) {
  // Cuts text that doesn't fit, keeping room for the terminator: in a field of 64, 70 units give n
  // = 63 and the zero goes to field[63]; 5 units give n = 5.
  const std::size_t n = text.size() < N ? text.size() : N - 1;
  std::memcpy(field, text.data(), n * sizeof(wchar_t));
  field[n] = L'\0';
}

std::optional<system_clock::time_point> modTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return std::nullopt;
  // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                              d.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t k1970 = 116444736000000000ULL;
  // The subtraction below is unsigned, so an earlier time would wrap to a huge one.
  if (ticks < k1970) return std::nullopt;
  using hundredNs = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(hundredNs(ticks - k1970)));
}

// GetModuleFileNameW returns the length without the terminator when the path fits, and the full
// buffer size when it was cut. So only n below the size is a whole path; otherwise the buffer
// doubles from 260 to 520 and on up to 33280, where it gives up.
base::Result<std::wstring> ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return base::fail(base::lastError("GetModuleFileName"));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return base::fail("GetModuleFileName: the path is too long");
    path.resize(path.size() * 2);
  }
}

// Cuts at the last separator of either kind and drops it: C:/Apps/tray.exe gives C:/Apps. A bare
// file name gives empty text.
std::wstring folderOf(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// ---- The icon (window's thread) ----

HICON iconFor(Look look) {
  return app->icons.get(look, [](Look l) -> HICON {
    std::vector<std::uint8_t> png = PNG(app->iconSize, l.Running, l.Update, l.Trouble);
    if (png.empty()) return nullptr;
    return app->f->createIconFromResourceEx(png.data(), static_cast<DWORD>(png.size()), TRUE,
                                            0x00030000, app->iconSize, app->iconSize, 0);
  });
}

// The shell knows the icon by window and id together, so adding, changing and deleting must all
// start from this same pair.
NOTIFYICONDATAW iconData() {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = app->hwnd;
  d.uID = kIconId;
  return d;
}

void fillLook(NOTIFYICONDATAW& d) {
  // One snapshot serves both picture and tooltip, so they describe the same moment.
  const State s = snapshot();
  d.hIcon = iconFor(lookOf(s));
  copyField(d.szTip, Tooltip(s));
}

void addIcon() {
  NOTIFYICONDATAW d = iconData();
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  d.uCallbackMessage = kIconMessage;
  fillLook(d);
  app->f->shellNotifyIcon(NIM_ADD, &d);
  // The version can only be set on an icon that exists, so this follows the add. Version 4 puts
  // the event in the low word of lParam, which windowProc relies on, and hides the standard
  // tooltip unless NIF_SHOWTIP is given.
  d.uVersion = NOTIFYICON_VERSION_4;
  app->f->shellNotifyIcon(NIM_SETVERSION, &d);
}

void modifyIcon() {
  NOTIFYICONDATAW d = iconData();
  d.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  fillLook(d);
  app->f->shellNotifyIcon(NIM_MODIFY, &d);
}

void removeIcon() {
  NOTIFYICONDATAW d = iconData();
  app->f->shellNotifyIcon(NIM_DELETE, &d);
}

void showNotice() {
  std::optional<Notice> n;
  {
    std::lock_guard lock(app->mu);
    // Taking the notice out shows it once and lets the shell call run outside the lock.
    n = std::exchange(app->notice, std::nullopt);
  }
  if (!n) return;
  NOTIFYICONDATAW d = iconData();
  d.uFlags = NIF_INFO;
  const NoticeFields fields = noticeFields(*n);
  copyField(d.szInfoTitle, fields.Title);
  copyField(d.szInfo, fields.Text);
  d.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  app->f->shellNotifyIcon(NIM_MODIFY, &d);
}

// ---- Actions ----

void control(int cmd) {
  // Runs on a thread of its own, since the service call may take a while. The busy text goes up
  // first and is cleared together with the newly queried state, in one redraw.
  const ControlAction a = controlAction(cmd);
  set({.busy = std::string(a.Busy)});
  base::Result<void> r = a.Stop ? service::StopForUser() : service::StartForUser();
  set({.busy = std::string(), .queried = service::Query()});
  if (!r) notify(controlFailedTitle(a.Verb), r.error().text());
}

// A running service is stopped first. If that fails, the user gets a notice and the program stays;
// in every other case the window is asked to close.
void exitProgram() {
  if (running(snapshot().Service)) {
    const ControlAction a = controlAction(kCmdStop);
    set({.busy = std::string(a.Busy)});
    base::Result<void> r = service::StopForUser();
    set({.busy = std::string(), .queried = service::Query()});
    if (!r) {
      notify(controlFailedTitle(a.Verb), r.error().text());
      return;
    }
  }
  app->f->postMessage(app->hwnd, kQuitMessage, 0, 0);
}

// The trouble the service published, or none.
std::string troubleNow() { return troubleOf(service::ReadHealthText()); }

void poll() {
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    if (replaced(modTime(app->exe), app->exeMod, system_clock::now())) {
      app->f->postMessage(app->hwnd, kRelaunchMessage, 0, 0);
      return;
    }
    const service::Queried q = service::Query();
    if (q.state == service::State::NotInstalled) {
      app->f->postMessage(app->hwnd, kQuitMessage, 0, 0);
      return;
    }
    const Polled p{q, service::ReadInfo(), troubleNow()};
    bool changed;
    {
      std::lock_guard lock(app->mu);
      changed = mergePoll(app->state, p);
    }
    if (changed) app->f->postMessage(app->hwnd, kRedrawMessage, 0, 0);
  }
}

void check(bool asked) {
  const base::StopSignal stop = base::StopSignal().withTimeout(kCheckDeadline);
  base::Result<release::Release> found = app->checker.Latest(stop);
  base::Result<std::string> latest =
      found ? base::Result<std::string>(found->Version) : base::fail(found.error());
  const std::string version = snapshot().Version;
  // The version last told about is passed as a function, so it is read only if the decision calls
  // for it.
  const Checked c = checked(version, latest, asked, [] { return toldAbout(); });
  // The update is stored before its notice is queued, because a click on the balloon installs only
  // when Update is not empty.
  if (c.Update) set({.update = *c.Update});
  if (c.Notify) notify(c.Notify->Title, c.Notify->Text);
  if (c.Remember) rememberTold(*c.Remember);
}

void checkForUpdates() {
  std::this_thread::sleep_for(kFirstCheck);
  for (;;) {
    check(false);
    std::this_thread::sleep_for(kCheckInterval);
  }
}

// On the window's thread, which waits while Windows asks for an administrator.
void installUpdate() {
  // These two strings must outlive the call below: info holds only pointers into them.
  const std::wstring parameters = base::widen(kUpdateParameters);
  const std::wstring folder = folderOf(app->mainExe);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for the process handle in hProcess, which this program must then close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = app->hwnd;
  info.lpVerb = L"runas";
  info.lpFile = app->mainExe.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!app->f->shellExecuteEx(&info)) {
    // Read at once, before another call can overwrite it. ERROR_CANCELLED means the user declined
    // the administrator prompt, which needs no notice.
    const DWORD code = ::GetLastError();
    if (code != ERROR_CANCELLED) {
      notify(std::string(kUpdateStartFailedTitle), base::win32Error(code).text());
    }
    return;
  }
  // The call can succeed without giving a process, and then there is nothing to wait for.
  if (info.hProcess == nullptr) return;
  set({.busy = std::string(kUpdating)});
  // The thread takes over the handle and closes it, while the window's thread goes back to its
  // messages.
  std::thread([process = info.hProcess] {
    ::WaitForSingleObject(process, INFINITE);
    // Starts as a failure, so an exit code that can't be read counts as one.
    DWORD code = 1;
    if (!::GetExitCodeProcess(process, &code)) code = 1;
    ::CloseHandle(process);
    set({.busy = std::string()});
    if (code != 0) notify(std::string(kUpdateFailedTitle), std::string(kUpdateFailedText));
  }).detach();
}

void openDashboard() {
  const std::string page = DashboardPage(snapshot().Info.Dashboard);
  if (page.empty()) return;
  const std::wstring wide = base::widen(page);
  app->f->shellExecute(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void showMenu() {
  HMENU menu = app->f->createPopupMenu();
  if (menu == nullptr) return;
  for (const Item& item : Menu(snapshot())) {
    if (item.Separator) {
      app->f->appendMenu(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const std::wstring text = base::widen(item.Text);
    // MF_STRING is zero, so a grayed item is still a text item.
    app->f->appendMenu(menu, item.Disabled ? MF_GRAYED : MF_STRING, static_cast<UINT_PTR>(item.Cmd),
                       text.c_str());
  }
  POINT at{};
  app->f->getCursorPos(&at);
  // Without the window in front, the menu would stay open when the user clicks elsewhere; the
  // WM_NULL posted afterwards is the other half of this known need.
  app->f->setForegroundWindow(app->hwnd);
  // TPM_RETURNCMD returns the chosen command instead of posting it; a dismissed menu gives 0,
  // which falls to the default case.
  const int cmd = static_cast<int>(app->f->trackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON,
                                                          at.x, at.y, 0, app->hwnd, nullptr));
  app->f->postMessage(app->hwnd, WM_NULL, 0, 0);
  app->f->destroyMenu(menu);
  // Commands that wait on the service or the network get their own threads, so the window keeps
  // answering.
  switch (cmd) {
    case kCmdStart:
    case kCmdStop:
      std::thread(control, cmd).detach();
      break;
    case kCmdOpenDashboard:
      openDashboard();
      break;
    case kCmdInstallUpdate:
      installUpdate();
      break;
    case kCmdCheck:
      std::thread(check, true).detach();
      break;
    case kCmdExit:
      std::thread(exitProgram).detach();
      break;
    default:
      break;
  }
}

void releaseMutex() {
  if (app->mutex != nullptr) ::CloseHandle(std::exchange(app->mutex, nullptr));
}

// The program's file was replaced: the new one takes over.
void relaunch() {
  // The mutex must go before the new copy starts, or that copy would find it, take this one for a
  // running program and end at once.
  removeIcon();
  releaseMutex();
  // Quoted so that a path with spaces stays one argument, and kept in a writable string because
  // CreateProcessW may change its command line.
  std::wstring command = L"\"" + app->exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(app->exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that come while the window is being made, before the program knows it.
  if (app == nullptr || app->hwnd == nullptr) return (*UI())->defWindowProc(hwnd, msg, wp, lp);
  switch (msg) {
    case kIconMessage:
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          showMenu();
          break;
        case NIN_BALLOONUSERCLICK:
          if (installOnNoticeClick(snapshot())) installUpdate();
          break;
        default:
          break;
      }
      return 0;
    case kRedrawMessage:
      modifyIcon();
      return 0;
    case kNoticeMessage:
      showNotice();
      return 0;
    case kQuitMessage:
      app->f->destroyWindow(hwnd);
      return 0;
    case kRelaunchMessage:
      relaunch();
      app->f->destroyWindow(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION:
      if (wp != 0) removeIcon();
      return 0;
    case WM_DESTROY:
      app->f->postQuitMessage(0);
      return 0;
    default:
      if (msg == app->taskbarCreated && msg != 0) {
        addIcon();
        return 0;
      }
      return app->f->defWindowProc(hwnd, msg, wp, lp);
  }
}

base::Result<void> createWindow() {
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module;
  wc.lpszClassName = kClassName;
  if (app->f->registerClassEx(&wc) == 0) return base::fail(base::lastError("RegisterClassEx"));
  // A hidden top-level window, not a message-only one, since those don't receive broadcasts such
  // as TaskbarCreated.
  HWND w = app->f->createWindowEx(0, kClassName, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  module, nullptr);
  if (w == nullptr) return base::fail(base::lastError("CreateWindowEx"));
  app->taskbarCreated = app->f->registerWindowMessage(L"TaskbarCreated");
  // Set last: from here on windowProc handles messages itself instead of passing them to the
  // default.
  app->hwnd = w;
  return {};
}

}  // namespace

base::Result<void> Run(std::string_view version) {
  auto f = UI();
  if (!f) return base::fail(f.error());

  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
  const DWORD mutexError = ::GetLastError();
  if (mutex == nullptr) return base::fail(base::win32Error("CreateMutex", mutexError));
  if (mutexError == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return {};
  }

  (*f)->coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if ((*f)->setProcessDpiAwarenessContext != nullptr) {
    (*f)->setProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }

  auto exe = ownPath();
  if (!exe) {
    ::CloseHandle(mutex);
    return base::fail(exe.error());
  }
  app = new program;
  app->f = *f;
  app->mutex = mutex;
  app->exe = std::move(*exe);
  app->mainExe = folderOf(app->exe) + L"\\" + kAgentName;
  app->checker = release::NewChecker();
  app->exeMod = modTime(app->exe).value_or(system_clock::time_point{});
  app->iconSize = iconSizeFor(app->f->getSystemMetrics(SM_CXSMICON));

  const service::Queried q = service::Query();
  if (q.state == service::State::NotInstalled) {
    releaseMutex();
    return {};
  }
  app->state.Version = std::string(version);
  app->state.Service = q.state;
  app->state.CanControl = q.canControl;
  app->state.Info = service::ReadInfo();
  app->state.Trouble = troubleNow();

  if (auto r = createWindow(); !r) {
    releaseMutex();
    return r;
  }
  addIcon();
  std::thread(poll).detach();
  std::thread(checkForUpdates).detach();
  if (q.state == service::State::Stopped && q.canControl) std::thread(control, kCmdStart).detach();

  MSG msg;
  while (app->f->getMessage(&msg, nullptr, 0, 0) > 0) {
    app->f->translateMessage(&msg);
    app->f->dispatchMessage(&msg);
  }

  removeIcon();
  for (HICON icon : app->icons.take()) app->f->destroyIcon(icon);
  releaseMutex();
  return {};
}

// Asks UI() itself rather than app, which is still null when Run fails early. If the functions
// can't be bound, no box appears.
void Fatal(const base::Error& e) {
  const std::wstring text = base::widen(std::string(kFatalPrefix) + e.text());
  const std::wstring caption = base::widen(kCaption);
  if (auto f = UI()) {
    (*f)->messageBox(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
  }
}

}  // namespace vintrel::tray
