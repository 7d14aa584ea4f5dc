// The release the signed-in user was last told about by a notice, kept in the user's own
// hive so that an automatic check tells about each new version once, across restarts.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::tray {

// HKEY_CURRENT_USER\Software\VintrelAgent, value NotifiedVersion (REG_SZ).
inline constexpr std::wstring_view kToldKey = L"Software\\VintrelAgent";

// The version last told about; empty when none is kept or it can't be read.
std::string toldAbout();
// Keeps `version` as told about; a failure is ignored (at worst a notice repeats).
void rememberTold(std::string_view version);

// The same on a key of the caller's choice under HKEY_CURRENT_USER, for tests.
std::string toldAboutAt(std::wstring_view key);
void rememberToldAt(std::wstring_view key, std::string_view version);

}  // namespace vintrel::tray
