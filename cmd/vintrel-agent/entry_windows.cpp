// vintrel-agent.exe: started by the service control manager it runs as the service;
// otherwise its first argument names a command.
#include <windows.h>

#include <string>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"

namespace {

using vintrel::base::Result;

// Service mode arrives with the service handler; until then a service start fails
// quietly, as service mode reports to the event log and never to a console.
Result<void> runService() { return vintrel::base::fail("service mode isn't part of this build"); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (auto service = vintrel::cmd::startedByServiceManager(); service && *service) {
    return runService() ? 0 : 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vintrel::base::narrow(argv[i]));
  auto platform = vintrel::cmd::processPlatform();
  return vintrel::cmd::runConsole(args, platform);
}
