// Ed25519 signatures (RFC 8032, pure Ed25519: no pre-hashing, no context), checked by
// libsodium with its strict rules: S below the group order, R and the key in their
// canonical encodings, and neither of them a point of small order.
//
// Neither function calls sodium_init, which libsodium's documentation asks for before
// other calls. What it sets up is unused here: it picks processor-specific code for
// other primitives (BLAKE2b, Argon2, ChaCha20, Salsa20, Poly1305, X25519), seeds the
// random numbers and prepares guarded memory, while the curve code and SHA-512 that
// these two reach have one implementation and read no state of the library's. Calling
// it would link those other primitives into the agent: 112 KB of it. The test
// release_uninitialised_test shows both verify as they should before sodium_init ran.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vintrel::release {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using Key = std::array<std::uint8_t, kPublicKeySize>;

// Whether `signature` is a valid Ed25519 signature of `message` (of any length) by
// `key`: a signature of another length, a key or R that is not the canonical encoding
// of a point or is a point of small order, and a scalar S that is not below the group
// order are all "no".
bool verifyEd25519(const Key& key, std::string_view message, std::string_view signature);

// Whether the 32 bytes can be a release key: the canonical encoding of a point of the
// curve in the group that the base point makes (so neither of small nor of mixed
// order). Every key made from a private key is one.
bool usableKey(const Key& key);

}  // namespace vintrel::release
