#include "internal/service/state.h"

namespace vintrel::service {

// There is no service control manager here, so no service is ever installed.
Queried Query() { return {State::NotInstalled, false}; }

Restarted Restart() { return {false, {}}; }

}  // namespace vintrel::service
