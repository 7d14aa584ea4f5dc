// SHA-1 from the system: CryptoAPI on Windows (advapi32, a KnownDLL, and its own
// provider from System32); natively OpenSSL's libcrypto, which libcurl brings anyway.
// Only the service SID's rule uses it, which Windows fixed on SHA-1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vintrel::config {

using SHA1Digest = std::array<std::uint8_t, 20>;

// The digest of `bytes`, or absent when the system's code failed.
std::optional<SHA1Digest> sha1(std::string_view bytes);

}  // namespace vintrel::config
