// vintrel-agent-tray.exe: the agent's icon in the signed-in user's notification area.
#include <windows.h>

#include <cstdlib>

#include "internal/tray/tray.h"

// The build's version; the update tests' newer release links this entry again with its
// own (VINTREL_TRAY_VERSION_TEXT), so that a tray left unreplaced shows.
#ifdef VINTREL_TRAY_VERSION_TEXT
#define VINTREL_TRAY_VERSION VINTREL_TRAY_VERSION_TEXT
#else
#define VINTREL_TRAY_VERSION VINTREL_VERSION
#endif

// A GUI program has no console to print an uncaught exception's name on: the default
// handler's text (and the demangler it carries, a twentieth of the program) goes.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Every library loaded by name from here on, also the ones user32 and shell32 load on
  // the program's behalf (uxtheme.dll, say), comes from the system folder: never one
  // planted beside the program, in the current folder or on the search path.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (auto r = vintrel::tray::Run(VINTREL_TRAY_VERSION); !r) {
    vintrel::tray::Fatal(r.error());
    return 1;
  }
  return 0;
}
