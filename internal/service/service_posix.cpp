#include "internal/service/service.h"

namespace vintrel::service {

// The native build has no service control manager to run under.
base::Result<void> Run(std::string_view, handler&) {
  return base::fail("there's no service control manager on this system");
}

}  // namespace vintrel::service
