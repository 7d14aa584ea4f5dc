#include <unistd.h>

#include <cstdlib>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/stdstreams.h"

namespace vintrel::cmd {

// The native build stands in for Windows so the commands can be tried on Linux: root
// plays the administrator.
Platform processPlatform() {
  return Platform{
      .out = base::writeOut,
      .err = base::writeErr,
      .getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      .elevated = [] { return ::geteuid() == 0; },
  };
}

}  // namespace vintrel::cmd
