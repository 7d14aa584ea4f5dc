#include "internal/service/eventlog.h"

namespace vintrel::service {

// Only Windows has an event log; the native build never runs as a service.
base::Result<EventLog> OpenEventLog() {
  return base::fail("there's no Windows event log on this system");
}

}  // namespace vintrel::service
