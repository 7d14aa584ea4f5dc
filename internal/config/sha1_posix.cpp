/*
 * Hashes the whole input in one EVP_Digest call; failure or a length other than 20 gives nullopt.
 */
#include <openssl/evp.h>

#include "internal/config/sha1.h"

namespace vintrel::config {

std::optional<SHA1Digest> sha1(std::string_view bytes) {
  SHA1Digest d{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size != d.size()) {
    return std::nullopt;
  }
  return d;
}

}  // namespace vintrel::config
