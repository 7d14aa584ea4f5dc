// Ed25519 signatures (RFC 8032, pure Ed25519: no pre-hashing, no context) with
// libgcrypt's arithmetic. libgcrypt's own EdDSA calls take the message inside an
// S-expression, which holds at most 65535 bytes, so the message is hashed here in a
// stream and only the curve and the scalars are left to libgcrypt. Checking needs no
// random numbers, so it never wakes libgcrypt's entropy gatherer (which would load
// user32 on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace vintrel::release {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using Key = std::array<std::uint8_t, kPublicKeySize>;

// Whether `signature` is a valid Ed25519 signature of `message` (of any length) by
// `key`, as RFC 8032 section 5.1.7 decides it: a signature of another length, a key
// that is no point of the curve, an R that is not the canonical encoding of the point
// the check arrives at, and a scalar S that is not below the group order are all "no".
bool verifyEd25519(const Key& key, std::string_view message, std::string_view signature);

namespace detail {

// A number modulo the group order L = 2^252 + 27742317777372353535851937790883648493,
// as 32 little-endian bytes.
using Scalar = std::array<std::uint8_t, 32>;
using Bytes32 = std::span<const std::uint8_t, 32>;

// Whether the 32 bytes are a little-endian number below L. libgcrypt's own check leaves
// this out, and without it every signature has a second writing (S + L) that verifies.
bool scalarIsReduced(Bytes32 s);
// SHA-512 of the parts one after the other, as a little-endian number, modulo L.
std::optional<Scalar> hashToScalar(std::initializer_list<std::string_view> parts);
// The encoding of [s]B - [k]A, B the base point, A the point `a` encodes; with no `k`
// and `a`, of [s]B alone. Absent when `a` is no point of the curve.
std::optional<Key> combine(Bytes32 s, const Scalar* k, const Key* a);
// (x * y + z) mod L.
std::optional<Scalar> mulAdd(Bytes32 x, Bytes32 y, Bytes32 z);

}  // namespace detail
}  // namespace vintrel::release
