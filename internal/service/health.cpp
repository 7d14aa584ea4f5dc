#include "internal/service/health.h"

#include "internal/config/sid.h"
#include "internal/service/eventlog.h"

namespace vintrel::service {

std::string healthSDDL() {
  // 0x2001b: KEY_READ (0x20019) and KEY_SET_VALUE (0x2).
  return "D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)(A;;0x2001b;;;" +
         config::ServiceSID(kServiceName) + ")";
}

}  // namespace vintrel::service
