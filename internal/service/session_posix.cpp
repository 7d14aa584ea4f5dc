// The native build has no desktop shell and no service manager.
#include "internal/service/session.h"

namespace vintrel::service {

base::Result<void> startAsSignedInUser(std::string_view) {
  return base::fail(std::string(kNoDesktop));
}

base::Result<void> StartForUser() {
  return base::fail("the service control manager is Windows' own");
}

base::Result<void> StopForUser() {
  return base::fail("the service control manager is Windows' own");
}

}  // namespace vintrel::service
