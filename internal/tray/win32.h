// The user-interface functions the tray program calls, bound by name at run time from
// the system folder (user32, shell32, ole32), so that its import table names only the
// libraries Windows always takes from there. Include only from Windows-only files.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "internal/base/error.h"

namespace vintrel::tray {

// One function pointer per call, named as Windows names it with a lower-case first letter.
struct ui {
  // user32
  decltype(&::RegisterClassExW) registerClassEx;
  decltype(&::CreateWindowExW) createWindowEx;
  decltype(&::DefWindowProcW) defWindowProc;
  decltype(&::DestroyWindow) destroyWindow;
  decltype(&::GetMessageW) getMessage;
  decltype(&::TranslateMessage) translateMessage;
  decltype(&::DispatchMessageW) dispatchMessage;
  decltype(&::PostMessageW) postMessage;
  decltype(&::PostQuitMessage) postQuitMessage;
  decltype(&::RegisterWindowMessageW) registerWindowMessage;
  decltype(&::CreatePopupMenu) createPopupMenu;
  decltype(&::AppendMenuW) appendMenu;
  decltype(&::TrackPopupMenu) trackPopupMenu;
  decltype(&::DestroyMenu) destroyMenu;
  decltype(&::SetForegroundWindow) setForegroundWindow;
  decltype(&::GetCursorPos) getCursorPos;
  decltype(&::GetSystemMetrics) getSystemMetrics;
  decltype(&::CreateIconFromResourceEx) createIconFromResourceEx;
  decltype(&::DestroyIcon) destroyIcon;
  decltype(&::MessageBoxW) messageBox;
  // Windows 10 1703 and later only: null where the system has none.
  using setDpiContextFn = BOOL(WINAPI*)(HANDLE);
  setDpiContextFn setProcessDpiAwarenessContext;
  // shell32
  decltype(&::Shell_NotifyIconW) shellNotifyIcon;
  decltype(&::ShellExecuteExW) shellExecuteEx;
  decltype(&::ShellExecuteW) shellExecute;
  // ole32
  decltype(&::CoInitializeEx) coInitializeEx;
};

// The functions, bound on the first call (from any thread; later calls give the same
// table). An error names the library or the function that is missing; the libraries
// stay loaded for the life of the process.
[[nodiscard]] base::Result<const ui*> UI();

}  // namespace vintrel::tray
