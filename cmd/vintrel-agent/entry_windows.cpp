// vintrel-agent.exe: started by the service control manager it runs as the service;
// otherwise its first argument names a command.
#include <windows.h>

#include <string>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/run.h"
#include "internal/base/utf.h"

int wmain(int argc, wchar_t** argv) {
  // Every library loaded by name from here on, also by Windows' own DLLs on the program's
  // behalf, comes from the system folder: never one planted beside the program, in the
  // current folder or on the search path.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto platform = vintrel::cmd::processPlatform();
  // Service mode looks at no argument and writes nothing to a console: its failures go
  // to the event log.
  if (auto service = vintrel::cmd::startedByServiceManager(); service && *service) {
    return vintrel::cmd::runService(platform) ? 0 : 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vintrel::base::narrow(argv[i]));
  return vintrel::cmd::dispatch(args, platform);
}
