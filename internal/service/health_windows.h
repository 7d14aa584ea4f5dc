// The health value on a key of the caller's choice under HKEY_LOCAL_MACHINE, so that
// tests keep to a key of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/report/health.h"

namespace vintrel::service {

[[nodiscard]] base::Result<void> makeHealthKeyAt(std::wstring_view path, const std::string& sddl);
[[nodiscard]] base::Result<void> publishHealthAt(std::wstring_view path, const report::Health& h);
std::optional<report::Health> readHealthAt(std::wstring_view path);
// The value as text, at most 64 KiB; absent when there is none.
std::optional<std::string> readHealthTextAt(std::wstring_view path);

}  // namespace vintrel::service
