// The service's health, published for everyone on the PC: one registry value that the
// service writes whole (a single value is replaced at once, so a reader never sees half
// of one) under a key with an access list of its own, where the system, administrators
// and the service itself may write and every local user may only read. It holds the
// outcome of the reports and nothing secret. Natively nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/report/health.h"

namespace vintrel::service {

// HKEY_LOCAL_MACHINE\SOFTWARE\VintrelAgent\Health, value "Health" (REG_SZ, the JSON of
// report::Health). Uninstall removes it with the key above it.
inline constexpr std::wstring_view kHealthKey = L"SOFTWARE\\VintrelAgent\\Health";
inline constexpr std::wstring_view kHealthValue = L"Health";

// The key's access list: full control for the system and administrators, reading for
// every local user (BU), and reading and setting values for the service's own SID. The
// list is protected, so nothing of SOFTWARE's is inherited.
std::string healthSDDL();

// Creates the key with healthSDDL, or gives an existing one that list again. Install
// calls it before the service starts.
[[nodiscard]] base::Result<void> MakeHealthKey();

// Replaces the value with `h`. The key must exist (the service may not create it).
[[nodiscard]] base::Result<void> PublishHealth(const report::Health& h);

// The value as the service left it; absent when there is none or it isn't readable.
std::optional<report::Health> ReadHealth();
// The value's text as it stands, for a reader that decodes only part of it (the tray).
std::optional<std::string> ReadHealthText();

}  // namespace vintrel::service
