// The native build has no desktop shell, and no service control manager, so no service
// is ever installed (as Query says).
#include "internal/service/session.h"

namespace vintrel::service {

base::Result<void> startAsSignedInUser(std::string_view) {
  return base::fail(std::string(kNoDesktop));
}

base::Result<void> StartForUser() { return base::fail("the service isn't installed here"); }

base::Result<void> StopForUser() { return base::fail("the service isn't installed here"); }

}  // namespace vintrel::service
