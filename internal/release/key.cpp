/*
 * Holds the two texts fixed by the build and tells whether an address names a loopback repository.
 */
#include "internal/release/key.h"

#include "internal/base/url.h"

namespace vintrel::release {

// Written in by the build (internal/release/CMakeLists.txt).
const std::string_view publicKey = VINTREL_RELEASE_KEY_TEXT;
const std::string_view builtinRepoSetting = VINTREL_RELEASE_REPO;

namespace detail {
bool loopbackRepo(std::string_view address) {
  auto u = base::parseURL(address);
  // An address with a user part is refused even when its host is loopback.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->user) return false;
  std::string h = u->hostname();
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}
}  // namespace detail

}  // namespace vintrel::release
