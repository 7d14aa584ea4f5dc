// The parent of a process, as the service-mode check asks for it.
#pragma once

#include <windows.h>

#include "internal/base/error.h"

namespace vintrel::cmd {

// The id of the process that started `process` (a handle with
// PROCESS_QUERY_LIMITED_INFORMATION); 0 when the system names none.
[[nodiscard]] base::Result<DWORD> parentProcessID(HANDLE process);

}  // namespace vintrel::cmd
