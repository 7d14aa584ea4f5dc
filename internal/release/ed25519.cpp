#include "internal/release/ed25519.h"

#include <sodium.h>

namespace vintrel::release {

bool verifyEd25519(const Key& key, std::string_view message, std::string_view signature) {
  static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
  static_assert(crypto_sign_BYTES == kSignatureSize);
  if (signature.size() != kSignatureSize) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

bool usableKey(const Key& key) {
  // A y of p = 2^255 - 19 or more (sign bit aside) writes a point a second way; libsodium's
  // conversion below would take it, so it is refused here first. Below p means: not the
  // top bits all set with the low byte at 0xed or above.
  bool high = (key[31] & 0x7f) == 0x7f && key[0] >= 0xed;
  for (std::size_t i = 1; high && i < 31; ++i) high = key[i] == 0xff;
  if (high) return false;
  // The conversion refuses a point of small order, one off the curve, and one outside the
  // base point's group.
  unsigned char curve25519[crypto_scalarmult_curve25519_BYTES];
  return crypto_sign_ed25519_pk_to_curve25519(curve25519, key.data()) == 0;
}

}  // namespace vintrel::release
