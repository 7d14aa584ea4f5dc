/*
 * Draws pairing codes and bearer tokens, hashes text and compares digests, and checks the form of
 * codes and tokens that come in. Both generators go through fillRandom and pass on its error, so a
 * caller gets a whole secret or none. The form checks look at shape alone: whether a well-formed
 * code or token is known has to be settled elsewhere.
 */
#include "tools/devdash/secrets.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace vintrel::devdash {

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::string_view kHex = "0123456789abcdef";

[[nodiscard]] base::Result<void> fillRandom(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until the whole buffer is filled.
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("couldn't read random bytes: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

[[nodiscard]] base::Result<std::string> randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (auto r = fillRandom(reinterpret_cast<std::uint8_t*>(raw.data()), bytes); !r) {
    return std::unexpected(r.error());
  }
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Takes lower case only, as randomHex writes it.
bool isHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (kHex.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Digest sha256(std::string_view text) {
  // libsodium wants sodium_init before its first use; it fails only without a source of
  // random numbers, which the hash does not need.
  static const int ready = sodium_init();
  (void)ready;
  static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Digest>);
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return d;
}

bool sameDigest(const Digest& a, const Digest& b) {
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

base::Result<std::string> newCode() {
  // 256 is not a multiple of the alphabet's size: bytes from the uneven top are drawn
  // again, so every letter is equally likely.
  constexpr unsigned kUsable = 256 - 256 % kCodeAlphabet.size();
  std::string code;
  // The alphabet has 31 characters, so kUsable is 248 and bytes 248 to 255 are skipped. If too
  // many of the 16 are skipped, another round draws more.
  while (code.size() < 9) {
    std::uint8_t buf[16];
    if (auto r = fillRandom(buf, sizeof buf); !r) return std::unexpected(r.error());
    for (std::uint8_t b : buf) {
      if (code.size() == 9) break;
      if (b >= kUsable) continue;
      if (code.size() == 4) code += '-';
      code += kCodeAlphabet[b % kCodeAlphabet.size()];
    }
  }
  return code;
}

// Wider than what newCode makes: the look-alikes pass here too.
bool isCode(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    char c = code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

base::Result<Token> newToken() {
  auto id = randomHex(8);
  if (!id) return std::unexpected(id.error());
  auto secret = randomHex(32);
  if (!secret) return std::unexpected(secret.error());
  return Token{std::move(*id), std::move(*secret)};
}

std::optional<Token> parseToken(std::string_view text) {
  if (!text.starts_with("dd_")) return std::nullopt;
  text.remove_prefix(3);
  // The length is checked first, so text[16] and both substrings are within range.
  if (text.size() != 16 + 1 + 64 || text[16] != '_') return std::nullopt;
  std::string_view id = text.substr(0, 16), secret = text.substr(17);
  if (!isHex(id, 16) || !isHex(secret, 64)) return std::nullopt;
  return Token{std::string(id), std::string(secret)};
}

}  // namespace vintrel::devdash
