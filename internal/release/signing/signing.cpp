/*
 * Derives Ed25519 keys from seeds, signs with libsodium, and writes and parses the text key files.
 * Deriving a public key and signing both go through keyPair, which expands the seed anew on each
 * call into a SecretKey that is wiped when the caller returns. Reading a file runs through
 * readKey, which has keyLine pick out the single key line, then checks its word and decodes the
 * rest. Failures come back as a Result with a message, and the one state kept between calls is
 * whether libsodium started.
 */
#include "internal/release/signing/signing.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <tuple>

#include "internal/base/strings.h"
#include "internal/release/base64.h"

namespace vintrel::release::signing {

using base::fail;
using base::Result;

namespace {

// libsodium set up as its documentation asks before use: signing tools draw random
// numbers for new keys. sodium_init returns 1 when it had run before.
bool sodiumReady() {
  // A function-local static runs sodium_init once, even with several threads, and keeps the
  // answer, so a failed start stays failed for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The 64-byte secret key libsodium signs with (the seed, then the public key), wiped
// when it goes.
struct SecretKey {
  unsigned char bytes[crypto_sign_SECRETKEYBYTES];
  Key publicKey{};
  SecretKey() = default;
  // No copies, so the destructor's wipe reaches the only SecretKey; this is why keyPair fills an
  // out parameter.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

// RFC 8032, section 5.1.5: the key pair of a seed.
[[nodiscard]] Result<void> keyPair(const Seed& seed, SecretKey& out) {
  // libsodium gets a bare pointer and reads this many bytes, so a shorter Seed would be read past
  // its end.
  static_assert(crypto_sign_SEEDBYTES == std::tuple_size_v<Seed>);
  if (!sodiumReady()) return fail("libsodium didn't start");
  if (crypto_sign_seed_keypair(out.publicKey.data(), out.bytes, seed.data()) != 0) {
    return fail("couldn't derive the public key");
  }
  return {};
}

// The view borrows the array's bytes, so the array must outlive it.
std::string_view bytesOf(const auto& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

// "a\n\nb" becomes "# a\n#\n# b\n", and an empty comment adds nothing. The "#" on each line keeps
// keyLine from taking comment text for a key.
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
  // Tested before the expected word so that swapped halves get their own message.
  if (l.starts_with(std::string(other) + " ")) {
    return fail("that key file holds the other half of a key, not a " + std::string(what));
  }
  if (!l.starts_with(std::string(word) + " ")) {
    return fail("that key file's key line doesn't begin with \"" + std::string(word) + "\"");
  }
  auto bytes = decodeBase64(l.substr(word.size() + 1));
  // The size check must come before the memcpy, which copies 32 bytes regardless.
  if (!bytes || bytes->size() != 32) {
    return fail("the " + std::string(what) + " isn't 32 bytes of standard base64");
  }
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

}  // namespace

Result<Key> publicKeyOf(const Seed& seed) {
  SecretKey sk;
  if (auto r = keyPair(seed, sk); !r) return fail(r.error());
  return sk.publicKey;
}

// RFC 8032, section 5.1.6: deterministic, whatever the message's size.
Result<Signature> sign(const Seed& seed, std::string_view message) {
  SecretKey sk;
  if (auto r = keyPair(seed, sk); !r) return fail(r.error());
  Signature out{};
  if (crypto_sign_detached(out.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           sk.bytes) != 0) {
    return fail("couldn't sign");
  }
  return out;
}

Result<Seed> newSeed() {
  // randombytes_buf returns nothing, so a failed start has to be caught here.
  if (!sodiumReady()) return fail("libsodium didn't start");
  Seed s{};
  randombytes_buf(s.data(), s.size());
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
    std::string_view line = base::trimSpace(text.substr(0, nl));
    // Moves on before the `continue` below, or a blank line would loop forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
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
