// The standard reason phrases of HTTP status codes, for messages that name a status
// whatever the server wrote after its number.
#pragma once

#include <string_view>

namespace vintrel::net {

// "Bad Gateway" for 502; the empty text for a code without a standard phrase.
std::string_view statusText(int status);

}  // namespace vintrel::net
