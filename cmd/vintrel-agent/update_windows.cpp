/*
 * Lets Windows install releases and leaves the given UpdateSystem as it is.
 */
#include "cmd/vintrel-agent/update.h"

namespace vintrel::cmd {

base::Result<void> installsReleases() { return {}; }

void platformUpdate(UpdateSystem&) {}

}  // namespace vintrel::cmd
