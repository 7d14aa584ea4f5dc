#include "cmd/vintrel-agent/update.h"

namespace vintrel::cmd {

base::Result<void> installsReleases() {
  return base::fail(
      "this Linux agent can't install releases by itself yet: install the new release's "
      "package with sudo apt install ./vintrel-agent_<version>_amd64.deb");
}

}  // namespace vintrel::cmd
