/*
 * Passes service queries and restarts to systemd; only the query is told about effective root.
 */
#include <unistd.h>

#include "internal/service/state.h"
#include "internal/service/systemd.h"

namespace vintrel::service {

Queried Query() { return queryUnit(systemSystemd(), ::geteuid() == 0); }

Restarted Restart() { return restartUnit(systemSystemd()); }

}  // namespace vintrel::service
