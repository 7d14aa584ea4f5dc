// The release key as bytes: apart from key.cpp, since its check needs libsodium and the
// checker that the tray program links holds none.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/release/base64.h"
#include "internal/release/key.h"

namespace vintrel::release {

std::optional<Key> keyFromText(std::string_view text) {
  auto bytes = decodeBase64(text);
  if (!bytes || bytes->size() != kPublicKeySize) return std::nullopt;
  Key k{};
  std::memcpy(k.data(), bytes->data(), k.size());
  if (!usableKey(k)) return std::nullopt;
  return k;
}

Key keyOrStop(std::string_view text) {
  auto k = keyFromText(text);
  if (!k) {
    std::fputs("internal/release/key: publicKey isn't an ed25519 public key\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  return *k;
}

Key PublicKey() { return keyOrStop(publicKey); }

}  // namespace vintrel::release
