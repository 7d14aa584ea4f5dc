// vintrel-agent-tray.exe: the agent's icon in the signed-in user's notification area.
#include <windows.h>

#include <cstdlib>

#include "internal/tray/tray.h"

// A GUI program has no console to print an uncaught exception's name on: the default
// handler's text (and the demangler it carries, a twentieth of the program) goes.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (auto r = vintrel::tray::Run(VINTREL_VERSION); !r) {
    vintrel::tray::Fatal(r.error());
    return 1;
  }
  return 0;
}
