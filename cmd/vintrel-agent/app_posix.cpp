#include <unistd.h>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/install.h"
#include "cmd/vintrel-agent/sleep.h"
#include "internal/base/env.h"
#include "internal/base/stdstreams.h"

namespace vintrel::cmd {

// The native build stands in for Windows so the commands can be tried on Linux: root
// plays the administrator.
Platform processPlatform() {
  return Platform{
      .out = base::writeOut,
      .err = base::writeErr,
      .getenv = base::lookupEnv,
      .elevated = [] { return ::geteuid() == 0; },
      .interrupts = watchConsoleInterrupts,
      .sleeps = watchSleep,
  };
}

// There is no service control manager here.
base::Result<bool> startedByServiceManager() { return false; }

base::Result<void> startElevated(std::string_view) {
  return base::fail("there's no way to ask for elevation here: run it with sudo");
}

}  // namespace vintrel::cmd
