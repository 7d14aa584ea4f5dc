// The signature check without sodium_init: in a process of its own, where nothing has
// called it, the check gives the same answers as after it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "internal/release/ed25519.h"

namespace vintrel::release {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

Key keyOf(std::string_view hex) {
  Key k{};
  std::string b = fromHex(hex);
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

struct Answers {
  bool rfc2, otherMessage, torsionKey, flippedS;
  bool usable, smallOrderUsable, mixedUsable;
  bool operator==(const Answers&) const = default;
};

Answers check() {
  // RFC 8032, section 7.1, test 2.
  Key key = keyOf("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  std::string sig = fromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  std::string flipped = sig;
  flipped[40] ^= 0x10;
  // The identity as the key, R the identity and S = 0, which a lax check takes.
  Key identity = keyOf("0100000000000000000000000000000000000000000000000000000000000000");
  std::string laxSig = fromHex(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000");
  return {verifyEd25519(key, "\x72", sig),
          verifyEd25519(key, "\x73", sig),
          verifyEd25519(identity, "torsion key 0/0", laxSig),
          verifyEd25519(key, "\x72", flipped),
          usableKey(key),
          usableKey(identity),
          usableKey(keyOf("ea5ef8400c31ef41e28f22e718b43f66981b29cf645af2a0e223799bedaace47"))};
}

TEST(SodiumInit, TheCheckNeedsNone) {
  Answers before = check();
  EXPECT_EQ(before, (Answers{true, false, false, false, true, false, false}));
  // 0: this was the first call, so nothing above ran after it.
  ASSERT_EQ(sodium_init(), 0);
  EXPECT_EQ(check(), before);
}

}  // namespace
}  // namespace vintrel::release
