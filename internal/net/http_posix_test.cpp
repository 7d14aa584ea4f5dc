// What the libcurl backend is known to do where backends differ.
#include "internal/net/http.h"

namespace vintrel::net {

extern const bool kBackendSeesHeadsCutByAClose;
const bool kBackendSeesHeadsCutByAClose = true;
extern const bool kBackendTellsResetsFromCloses;
const bool kBackendTellsResetsFromCloses = true;
extern const bool kBackendSkipsInformationalAnswers;
const bool kBackendSkipsInformationalAnswers = true;

}  // namespace vintrel::net
