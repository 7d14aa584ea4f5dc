// Standard base64 (RFC 4648, section 4): the form the release key is kept in, inside
// the program and in key files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintrel::release {

// The standard alphabet with "=" filling the last group.
std::string encodeBase64(std::string_view bytes);

// Only the canonical writing of some bytes decodes: the standard alphabet, a length
// that is a multiple of four, "=" only as the padding of the last group, and zero in
// the bits the padding leaves over (so each byte string has exactly one text). No white
// space. Anything else is absent.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace vintrel::release
