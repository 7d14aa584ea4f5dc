// The service's platform layer: hands the process to the service control manager and
// wires its dispatcher, control handler and status reports to a `handler`.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/service/handler.h"

namespace vintrel::service {

// Runs `h` as the service `name` of this process (StartServiceCtrlDispatcher), and
// returns when the service has stopped. Every control Windows delivers goes to the
// handler's requests in arrival order and is answered NO_ERROR; every status it sends is
// reported with SetServiceStatus; when Execute returns the service is reported stopped
// with its exit code. When the loop outlived its limit the process ends right there,
// with that code, cutting the loop off. Fails when the process was not started as a
// service (1063 from the dispatcher) or its control handler can't be registered.
[[nodiscard]] base::Result<void> Run(std::string_view name, handler& h);

}  // namespace vintrel::service
