// The dashboard's secrets: one-time pairing codes and bearer tokens. Both are drawn
// from the kernel's random source, and only their SHA-256 digests are ever stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vintrel::devdash {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `text`.
Digest sha256(std::string_view text);

// Whether the two digests are equal, taking the same time wherever they differ.
bool sameDigest(const Digest& a, const Digest& b);

// A new pairing code: four letters or digits, a hyphen, four more ("K7QM-2XHD"), from
// an alphabet without the look-alikes 0, O, 1, I and L.
[[nodiscard]] base::Result<std::string> newCode();

// Whether `code` has the form of a pairing code (upper case, as the agent sends it).
bool isCode(std::string_view code);

// A bearer token: "dd_", a public id of 16 hex digits, "_", and 64 hex digits of
// secret. The id finds the token's row; the secret is compared by its digest.
struct Token {
  std::string id;
  std::string secret;
  std::string text() const { return "dd_" + id + "_" + secret; }
};
[[nodiscard]] base::Result<Token> newToken();
// The id and secret of a token text, or absent when it does not have the form.
std::optional<Token> parseToken(std::string_view text);

}  // namespace vintrel::devdash
