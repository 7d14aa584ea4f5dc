#include "internal/logx/logx.h"

namespace vintrel::logx {

// The service logs to the event log; a console is never the journal.
bool stderrIsJournal() { return false; }

}  // namespace vintrel::logx
