// What the libcurl backend is known to do where backends differ.
#include "internal/net/http.h"

namespace vintrel::net {
// The client is built on base's errors, stop signal and text helpers throughout.
using namespace base;

extern const bool kBackendSeesCutAnswers;
const bool kBackendSeesCutAnswers = true;

}  // namespace vintrel::net
