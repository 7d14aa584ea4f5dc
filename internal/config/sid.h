// Service SIDs: the security identifier Windows gives a service from its name alone,
// so an access list can name the agent's service before the service is installed.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::config {

// The service SID of a service name as text, "S-1-5-80-" and five decimal numbers.
// Names differing only in case give the same SID. Empty only if the system's SHA-1 failed
// (an access list naming it then fails to parse, so nothing is written with it).
std::string ServiceSID(std::string_view name);

// `s` in upper case by Unicode's simple (one character to one character) mapping;
// text that is not valid UTF-8 keeps U+FFFD in place of the bad bytes.
std::u16string upperCase(std::string_view s);

}  // namespace vintrel::config
