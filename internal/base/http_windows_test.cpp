// What the WinHTTP backend is known to do where backends differ.
#include "internal/base/http.h"

namespace vintrel::base::http {

// Wine's WinHTTP takes a connection closed inside a chunked body, or inside the head,
// for the end of the answer. Bodies with a Content-Length are checked by the client
// itself; these cannot be.
extern const bool kBackendSeesCutAnswers;
const bool kBackendSeesCutAnswers = false;

}  // namespace vintrel::base::http
