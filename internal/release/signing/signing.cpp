/*
 * Makes Ed25519 keys and signatures with libgcrypt, and writes and reads the text files that hold
 * a key. The seed is what is stored as the private key; deriving the public key and signing both
 * expand it afresh, then leave the curve arithmetic to the detail functions. Reading a file goes
 * through keyLine, which finds the one key line, and then readKey, which checks its word and
 * decodes the rest. Failures come back as a Result with a message.
 */
#include "internal/release/signing/signing.h"

#include <gcrypt.h>

#include <cstring>
#include <optional>

#include "internal/base/strings.h"
#include "internal/release/base64.h"

namespace vintrel::release::signing {

using base::fail;
using base::Result;

namespace {

// Callers check this before they use libgcrypt. The static local runs the setup once, even with
// several threads, and later calls return the stored result.
bool ready() {
  static const bool ok = [] {
    // The version check must come first, since it also initializes the library; a null argument
    // asks for no minimum version.
    if (gcry_check_version(nullptr) == nullptr) return false;
    // A signing tool runs briefly on a developer's machine; libgcrypt's locked memory
    // would need privileges it need not have.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ok;
}

// RFC 8032, section 5.1.5: the secret scalar (the first half of SHA-512 of the seed,
// clamped) and the prefix (the second half).
struct Expanded {
  std::array<std::uint8_t, 32> scalar{};
  std::string prefix;
};

// The caller must have checked ready(), because this hashes without checking.
Expanded expand(const Seed& seed) {
  unsigned char h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed.data(), seed.size());
  Expanded e;
  std::memcpy(e.scalar.data(), h, 32);
  // Clearing the low three bits makes the scalar a multiple of 8. The bytes are little-endian, so
  // byte 31 is the top one: bit 255 is cleared and bit 254 set.
  e.scalar[0] &= 248;
  e.scalar[31] &= 127;
  e.scalar[31] |= 64;
  e.prefix.assign(reinterpret_cast<const char*>(h + 32), 32);
  return e;
}

std::string_view bytesOf(const auto& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

// Gives each line its own "#", so keyLine skips them all. "a\n\nb" becomes "# a\n#\n# b\n"; an
// empty comment writes nothing, and a final newline adds no extra line.
std::string commentLines(std::string_view comment) {
  std::string out;
  while (!comment.empty()) {
    auto nl = comment.find('\n');
    std::string_view line = comment.substr(0, nl);
    out += line.empty() ? "#\n" : "# " + std::string(line) + "\n";
    comment = nl == std::string_view::npos ? std::string_view() : comment.substr(nl + 1);
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> readKey(std::string_view text, std::string_view word,
                                             std::string_view other, std::string_view what) {
  auto line = keyLine(text);
  if (!line) return fail(line.error());
  std::string_view l = *line;
  // Tested before the general word check, so that swapped files get the more helpful message.
  if (l.starts_with(std::string(other) + " ")) {
    return fail("that key file holds the other half of a key, not a " + std::string(what));
  }
  if (!l.starts_with(std::string(word) + " ")) {
    return fail("that key file's key line doesn't begin with \"" + std::string(word) + "\"");
  }
  auto bytes = decodeBase64(l.substr(word.size() + 1));
  // The length is checked before the copy below, which reads exactly 32 bytes.
  if (!bytes || bytes->size() != 32) {
    return fail("the " + std::string(what) + " isn't 32 bytes of standard base64");
  }
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

}  // namespace

Result<Key> publicKeyOf(const Seed& seed) {
  if (!ready()) return fail("libgcrypt didn't start");
  auto a = detail::combine(expand(seed).scalar, nullptr, nullptr);
  if (!a) return fail("couldn't derive the public key");
  return *a;
}

// RFC 8032, section 5.1.6. The message is hashed in a stream, twice, whatever its size.
Result<Signature> sign(const Seed& seed, std::string_view message) {
  if (!ready()) return fail("libgcrypt didn't start");
  Expanded e = expand(seed);
  auto a = detail::combine(e.scalar, nullptr, nullptr);
  // The per-signature scalar comes from the secret prefix and the message, so the same seed and
  // message give the same signature.
  auto r = detail::hashToScalar({e.prefix, message});
  if (!a || !r) return fail("couldn't sign");
  auto big = detail::combine(*r, nullptr, nullptr);
  if (!big) return fail("couldn't sign");
  // The order of the parts is fixed by the standard: encoded point, public key, message. A
  // verifier hashes the same sequence.
  auto k = detail::hashToScalar({bytesOf(*big), bytesOf(*a), message});
  if (!k) return fail("couldn't sign");
  // Computes k times the secret scalar plus r, the second half of the signature; the encoded point
  // is the first.
  auto s = detail::mulAdd(*k, e.scalar, *r);
  if (!s) return fail("couldn't sign");
  Signature out{};
  std::memcpy(out.data(), big->data(), 32);
  std::memcpy(out.data() + 32, s->data(), 32);
  return out;
}

Result<Seed> newSeed() {
  if (!ready()) return fail("libgcrypt didn't start");
  Seed s{};
  gcry_randomize(s.data(), s.size(), GCRY_VERY_STRONG_RANDOM);
  return s;
}

std::string privateKeyFile(const Seed& seed, std::string_view comment) {
  return commentLines(comment) + std::string(kPrivateWord) + " " + encodeBase64(bytesOf(seed)) +
         "\n";
}

std::string publicKeyFile(const Key& key, std::string_view comment) {
  return commentLines(comment) + std::string(kPublicWord) + " " + encodeBase64(bytesOf(key)) + "\n";
}

Result<std::string> keyLine(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Trimming also drops the "\r" of CRLF line ends.
    std::string_view line = base::trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // A second key line is refused even if it is identical to the first.
    if (found) return fail("a key file holds one line besides its comments, not more");
    found = std::string(line);
  }
  if (!found) return fail("the key file holds no key");
  return *found;
}

Result<Seed> readPrivateKeyFile(std::string_view text) {
  return readKey(text, kPrivateWord, kPublicWord, "private key");
}

Result<Key> readPublicKeyFile(std::string_view text) {
  return readKey(text, kPublicWord, kPrivateWord, "public key");
}

}  // namespace vintrel::release::signing
