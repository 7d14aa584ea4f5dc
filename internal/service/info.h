// What the tray program shows of the pairing: the dashboard's address and this PC's
// name there, left by the agent in a registry key that every user may read (the tray
// program runs as the signed-in user and may not read the configuration file). The
// token is never written there. Natively nothing is kept.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vintrel::service {

// HKEY_LOCAL_MACHINE\SOFTWARE\VintrelAgent, in the machine's native view. It has no access
// list of its own: it inherits the one of SOFTWARE, which every user may read.
inline constexpr std::wstring_view kInfoKey = L"SOFTWARE\\VintrelAgent";

struct Info {
  std::string Dashboard;  // scheme and host, as the configuration holds it
  std::string Name;       // as the pairing answer gave it
  bool operator==(const Info&) const = default;
};

// Writes the two values (REG_SZ "Dashboard", then "Name"), creating the key when it is
// missing.
[[nodiscard]] base::Result<void> SaveInfo(std::string_view dashboard, std::string_view name);

// The two values as they are now; a missing key or value, or one that can't be read,
// gives an empty text. Never fails.
Info ReadInfo();

}  // namespace vintrel::service
