// Whether a token is elevated, as needAdmin asks of the process's own.
#pragma once

#include <windows.h>

namespace vintrel::cmd {

// TokenElevation of `token` (a handle with TOKEN_QUERY); a failure to ask counts as not
// elevated.
bool tokenElevated(HANDLE token);

}  // namespace vintrel::cmd
