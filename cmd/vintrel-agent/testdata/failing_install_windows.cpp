// An agent whose `install` always fails, for the update's end-to-end tests (the
// rollback): every other command, and service mode, are the agent's own. Built only as
// the target vintrel-agent-failing-install, which nothing ships.
#include <windows.h>

#include <string>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/run.h"
#include "internal/base/stdstreams.h"
#include "internal/base/utf.h"

int wmain(int argc, wchar_t** argv) {
  auto platform = vintrel::cmd::processPlatform();
  if (auto service = vintrel::cmd::startedByServiceManager(); service && *service) {
    return vintrel::cmd::runService(platform) ? 0 : 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vintrel::base::narrow(argv[i]));
  if (!args.empty() && args[0] == "install") {
    vintrel::base::writeErr("error: this build's install fails on purpose\n");
    return 1;
  }
  return vintrel::cmd::dispatch(args, platform);
}
