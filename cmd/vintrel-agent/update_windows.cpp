#include "cmd/vintrel-agent/update.h"

namespace vintrel::cmd {

base::Result<void> installsReleases() { return {}; }

}  // namespace vintrel::cmd
