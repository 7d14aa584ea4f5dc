/*
 * Holds the key and repository texts fixed by the build, decodes the key on demand, ending the
 * process if it is malformed, and tests whether an address names a loopback host.
 */
#include "internal/release/key.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/url.h"
#include "internal/release/base64.h"

namespace vintrel::release {

// Written in by the build (internal/release/CMakeLists.txt).
const std::string_view publicKey = VINTREL_RELEASE_KEY_TEXT;
const std::string_view builtinRepoSetting = VINTREL_RELEASE_REPO;

std::optional<Key> keyFromText(std::string_view text) {
  auto bytes = decodeBase64(text);
  if (!bytes || bytes->size() != kPublicKeySize) return std::nullopt;
  Key k{};
  std::memcpy(k.data(), bytes->data(), k.size());
  return k;
}

Key keyOrStop(std::string_view text) {
  auto k = keyFromText(text);
  if (!k) {
    std::fputs("internal/release/key: publicKey isn't an ed25519 public key\n", stderr);
    // _Exit runs no exit handlers and need not flush streams, so the message is flushed first.
    std::fflush(stderr);
    std::_Exit(2);
  }
  return *k;
}

Key PublicKey() { return keyOrStop(publicKey); }

namespace detail {
bool loopbackRepo(std::string_view address) {
  auto u = base::parseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->user) return false;
  std::string h = u->hostname();
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}
}  // namespace detail

}  // namespace vintrel::release
