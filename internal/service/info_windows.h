// SaveInfo and ReadInfo on a key of the caller's choice under HKEY_LOCAL_MACHINE, so
// that tests keep to a key of their own.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/service/info.h"

namespace vintrel::service {

[[nodiscard]] base::Result<void> saveInfoAt(std::wstring_view key, std::string_view dashboard,
                                            std::string_view name);
Info readInfoAt(std::wstring_view key);

}  // namespace vintrel::service
