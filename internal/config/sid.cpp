/*
 * Derives a service's SID by hashing its upper-cased UTF-16 name and writing the digest as five
 * numbers.
 */
#include "internal/config/sid.h"

#include <cstdint>

#include "internal/config/sha1.h"

namespace vintrel::config {

std::string ServiceSID(std::string_view name) {
  std::u16string upper = upperCase(name);
  std::string bytes;
  bytes.reserve(upper.size() * 2);
  for (char16_t u : upper) {
    // Low byte first, whatever the host's order: "A" becomes 41 00.
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  auto hashed = sha1(bytes);
  if (!hashed) return {};
  const SHA1Digest& digest = *hashed;

  std::string sid = "S-1-5-80";
  for (std::size_t i = 0; i < digest.size(); i += 4) {
    // Little-endian too: digest bytes 01 02 00 00 give 513.
    std::uint32_t v = std::uint32_t{digest[i]} | std::uint32_t{digest[i + 1]} << 8 |
                      std::uint32_t{digest[i + 2]} << 16 | std::uint32_t{digest[i + 3]} << 24;
    sid += '-';
    sid += std::to_string(v);
  }
  return sid;
}

}  // namespace vintrel::config
