/*
 * Fills the table of user-interface functions once and hands out a pointer to it. UI() triggers
 * the binding on its first call and keeps the outcome, success or error, in a static. The binding
 * loads three system libraries, looks up each function by name, and gives up ownership of the
 * libraries only when every required one was found.
 */
#include "internal/tray/win32.h"

#include <optional>
#include <type_traits>

#include "internal/base/win32.h"

namespace vintrel::tray {
namespace {

base::Result<ui> bindAll() {
  auto user32 = base::loadSystemLibrary(L"user32.dll");
  if (!user32) return base::fail(user32.error());
  auto shell32 = base::loadSystemLibrary(L"shell32.dll");
  if (!shell32) return base::fail(shell32.error());
  auto ole32 = base::loadSystemLibrary(L"ole32.dll");
  if (!ole32) return base::fail(ole32.error());

  ui f{};
  std::optional<base::Error> missing;
  // After the first failure the remaining calls do nothing, so the error names the first function
  // missing. The slot's own type tells bind which pointer type to return.
  auto need = [&missing](HMODULE m, const char* name, auto& slot) {
    if (missing) return;
    auto p = base::bind<std::remove_reference_t<decltype(slot)>>(m, name);
    if (p) {
      slot = *p;
    } else {
      missing = p.error();
    }
  };
  HMODULE u = user32->get();
  need(u, "RegisterClassExW", f.registerClassEx);
  need(u, "CreateWindowExW", f.createWindowEx);
  need(u, "DefWindowProcW", f.defWindowProc);
  need(u, "DestroyWindow", f.destroyWindow);
  need(u, "GetMessageW", f.getMessage);
  need(u, "TranslateMessage", f.translateMessage);
  need(u, "DispatchMessageW", f.dispatchMessage);
  need(u, "PostMessageW", f.postMessage);
  need(u, "PostQuitMessage", f.postQuitMessage);
  need(u, "RegisterWindowMessageW", f.registerWindowMessage);
  need(u, "CreatePopupMenu", f.createPopupMenu);
  need(u, "AppendMenuW", f.appendMenu);
  need(u, "TrackPopupMenu", f.trackPopupMenu);
  need(u, "DestroyMenu", f.destroyMenu);
  need(u, "SetForegroundWindow", f.setForegroundWindow);
  need(u, "GetCursorPos", f.getCursorPos);
  need(u, "GetSystemMetrics", f.getSystemMetrics);
  need(u, "CreateIconFromResourceEx", f.createIconFromResourceEx);
  need(u, "DestroyIcon", f.destroyIcon);
  need(u, "MessageBoxW", f.messageBox);
  HMODULE s = shell32->get();
  need(s, "Shell_NotifyIconW", f.shellNotifyIcon);
  need(s, "ShellExecuteExW", f.shellExecuteEx);
  need(s, "ShellExecuteW", f.shellExecute);
  need(ole32->get(), "CoInitializeEx", f.coInitializeEx);
  if (missing) return base::fail(*missing);
  // Optional, so it bypasses need: a failed lookup leaves the slot null, as f{} set it, and
  // callers must test it.
  if (auto dpi = base::bind<ui::setDpiContextFn>(u, "SetProcessDpiAwarenessContext")) {
    f.setProcessDpiAwarenessContext = *dpi;
  }
  // The table's functions live as long as the process: the libraries are never freed.
  user32->release();
  shell32->release();
  ole32->release();
  return f;
}

}  // namespace

base::Result<const ui*> UI() {
  // Initialising a static is thread-safe, so callers racing here share one binding. A failure is
  // kept too and never retried.
  static const base::Result<ui> bound = bindAll();
  if (!bound) return base::fail(bound.error());
  return &*bound;
}

}  // namespace vintrel::tray
