// The signing half of releases, for the tools that make them and for tests: Ed25519
// keys from a 32-byte seed, signatures in the raw 64-byte form the agent checks, and
// the key files both halves are kept in. The agent itself never links this.
//
// A key file is text: lines that begin with "#" are comments, blank lines are ignored,
// and exactly one other line holds the key: "ed25519-public " and the public key, or
// "ed25519-private " and the seed, in standard base64 (44 characters). The word keeps
// one half from being taken for the other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/release/ed25519.h"

namespace vintrel::release::signing {

using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// The public key of a private key given as its seed (RFC 8032, section 5.1.5).
[[nodiscard]] base::Result<Key> publicKeyOf(const Seed& seed);
// The signature of `message` of any size (RFC 8032, section 5.1.6: deterministic, no
// random numbers).
[[nodiscard]] base::Result<Signature> sign(const Seed& seed, std::string_view message);
// A new seed from the system's random numbers (through libsodium).
[[nodiscard]] base::Result<Seed> newSeed();

// `comment` is written as "# " lines above the key; each of its lines becomes one.
std::string privateKeyFile(const Seed& seed, std::string_view comment);
std::string publicKeyFile(const Key& key, std::string_view comment);
[[nodiscard]] base::Result<Seed> readPrivateKeyFile(std::string_view text);
[[nodiscard]] base::Result<Key> readPublicKeyFile(std::string_view text);

// The one line of a key file's text that is not a comment or blank.
[[nodiscard]] base::Result<std::string> keyLine(std::string_view text);

inline constexpr std::string_view kPublicWord = "ed25519-public";
inline constexpr std::string_view kPrivateWord = "ed25519-private";

}  // namespace vintrel::release::signing
