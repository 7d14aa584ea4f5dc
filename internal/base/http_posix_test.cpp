// What the libcurl backend is known to do where backends differ.
#include "internal/base/http.h"

namespace vintrel::base::http {

extern const bool kBackendSeesCutAnswers;
const bool kBackendSeesCutAnswers = true;

}  // namespace vintrel::base::http
