// vintrel-agent-tray.exe: the agent's icon in the signed-in user's notification area.
#include <windows.h>

#include "internal/tray/tray.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (auto r = vintrel::tray::Run(VINTREL_VERSION); !r) {
    vintrel::tray::Fatal(r.error());
    return 1;
  }
  return 0;
}
