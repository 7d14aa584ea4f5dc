/*
 * Exercises verifyEd25519 and the scalar range check from several sides: published vectors with
 * damaged variants, bounds around the group order, libgcrypt's own verdict on the same input, a
 * key off the curve and a 3 MiB message. Hex is first turned into raw byte strings, and a
 * signature is handled as 64 such bytes, R in the first 32 and S in the last 32. The signing
 * helpers supply valid signatures, so refusals can be set beside acceptances.
 */
#include "internal/release/ed25519.h"

#include <gtest/gtest.h>

#include <gcrypt.h>

#include <cstring>

#include "internal/release/test_keys.h"

namespace vintrel::release {
namespace {

using testing::fromHex;

Key keyFromHex(std::string_view hex) {
  Key k{};
  std::string b = fromHex(hex);
  // Copies at most 32 bytes: shorter input leaves zeros at the end of the key, and longer input is
  // cut.
  std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
  return k;
}

// Adds the group order to the scalar half of a signature: the same point equation
// holds, so only the range check refuses it.
std::string addOrder(std::string sig) {
  static const std::string order =
      fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The casts keep bytes of 0x80 and up from counting as negative where char is signed. With S
    // starting 0x5f, the first step is 0x5f + 0xed = 0x14c: 0x4c is stored and 1 carried.
    int v = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // No carry is lost here when S was below L, since S + L is then under 2^254 and fits the 32
  // bytes.
  return sig;
}

// RFC 8032, section 7.1, tests 1 to 3, and the ways a signature can fail to be one.
TEST(Ed25519, VerifiesExactlyTheSignaturesOfRFC8032) {
  struct Vector {
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.publicKey);
    Key key = keyFromHex(v.publicKey);
    std::string msg = fromHex(v.message);
    std::string sig = fromHex(v.signature);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(verifyEd25519(key, msg, sig));

    // The signing half makes the same signature (Ed25519 is deterministic) and key.
    signing::Seed seed{};
    std::string s = fromHex(v.secret);
    std::memcpy(seed.data(), s.data(), seed.size());
    auto pub = signing::publicKeyOf(seed);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(*pub, key);
    EXPECT_EQ(testing::signWith(seed, msg), sig);

    struct Bad {
      const char* what;
      std::string message;
      std::string signature;
    };
    // Byte 40 lies in S, but the top bytes of these scalars are 0x0b, 0x00 and 0x0a, so the
    // changed S stays below the order and only the point equation can refuse it. Setting the top
    // bit of byte 63 adds 2^255 instead, which puts S out of range.
    std::string flippedR = sig, flippedS = sig, flippedLast = sig;
    flippedR[0] ^= 0x01;
    flippedS[40] ^= 0x10;
    flippedLast[63] ^= 0x80;
    const Bad bad[] = {
        {"a bit flipped in R", msg, flippedR},
        {"a bit flipped in S", msg, flippedS},
        {"the top bit of S", msg, flippedLast},
        {"another message", msg + "x", sig},
        {"S plus the group order", msg, addOrder(sig)},
        {"63 bytes", msg, sig.substr(0, 63)},
        {"65 bytes", msg, sig + "\n"},
        {"empty", msg, ""},
        {"base64 of it", msg, encodeBase64(sig)},
    };
    for (const auto& b : bad) {
      SCOPED_TRACE(b.what);
      EXPECT_FALSE(verifyEd25519(key, b.message, b.signature));
    }
  }
  // Another key than the signer's.
  EXPECT_FALSE(verifyEd25519(testing::testKey(), "", fromHex(vectors[0].signature)));
}

// The cases pin down a comparison that starts at the most significant byte, the last one. The
// order and its neighbours differ only in the first byte, while 31 bytes of ff under a 0f are
// still below the order's top byte of 10.
TEST(Ed25519, TheScalarMustBeBelowTheGroupOrder) {
  struct Case {
    const char* what;
    std::string s;  // little-endian hex
    bool reduced;
  } cases[] = {
      {"zero", std::string(64, '0'), true},
      {"the order less one", "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
       true},
      {"the order", "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false},
      {"the order plus one", "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
       false},
      {"below in the top byte alone",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f", true},
      {"2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = fromHex(c.s);
    ASSERT_EQ(b.size(), 32u);
    std::array<std::uint8_t, 32> s{};
    std::memcpy(s.data(), b.data(), 32);
    EXPECT_EQ(detail::scalarIsReduced(s), c.reduced);
  }
}

// libgcrypt's own EdDSA, for messages it can take (under 64 KiB), as a second opinion.
bool gcryptVerifies(const Key& key, std::string_view msg, std::string_view sig) {
  gcry_sexp_t k = nullptr, d = nullptr, s = nullptr;
  gcry_sexp_build(&k, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                  key.data());
  gcry_sexp_build(&d, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                  static_cast<int>(msg.size()), msg.data());
  gcry_sexp_build(&s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                  sig.data() + 32);
  // Zero is libgcrypt's success code, so a bad signature and any other error both come back as
  // false.
  bool ok = gcry_pk_verify(s, d, k) == 0;
  gcry_sexp_release(k);
  gcry_sexp_release(d);
  gcry_sexp_release(s);
  return ok;
}

TEST(Ed25519, AgreesWithLibgcryptsOwnEdDSAWhereThatCanTakeTheMessage) {
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    signing::Seed seed{};
    for (std::size_t j = 0; j < seed.size(); ++j) seed[j] = static_cast<std::uint8_t>(i * 37 + j);
    auto key = signing::publicKeyOf(seed);
    ASSERT_TRUE(key);
    // Lengths run from 0 to 39 * 39 * 40 = 60840 bytes, which stays under the 65535 an
    // S-expression can hold.
    std::string msg(static_cast<std::size_t>(i) * i * 40, '\0');
    for (std::size_t j = 0; j < msg.size(); ++j) msg[j] = static_cast<char>(j * 7 + i);
    std::string sig = testing::signWith(seed, msg);
    EXPECT_TRUE(gcryptVerifies(*key, msg, sig));
    EXPECT_TRUE(verifyEd25519(*key, msg, sig));
    // Changed signatures and messages: both say no (S + L aside, which only libgcrypt takes).
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{62}}) {
      std::string bad = sig;
      // The flipped bit moves with the round, so i = 10 flips 0x04. The positions are the first
      // and last bytes of R, then the first and the last but one of S.
      bad[at] ^= static_cast<char>(1 << (i % 8));
      EXPECT_EQ(verifyEd25519(*key, msg, bad), gcryptVerifies(*key, msg, bad)) << at;
      // Agreement alone would also hold if both checks accepted the changed signature.
      EXPECT_FALSE(verifyEd25519(*key, msg, bad)) << at;
    }
    EXPECT_FALSE(verifyEd25519(*key, msg + "!", sig));
    // libgcrypt's yes shows that addOrder built a true second writing of S; without it, the
    // refusal below could come from a garbled signature.
    EXPECT_TRUE(gcryptVerifies(*key, msg, addOrder(sig)));
    EXPECT_FALSE(verifyEd25519(*key, msg, addOrder(sig)));
  }
}

// A key that is no point of the curve verifies nothing.
TEST(Ed25519, AKeyOffTheCurveVerifiesNothing) {
  std::string sig = testing::signTest("x");
  Key off{};
  // The encoding is little-endian, so byte 0 alone makes y = 2, and the clear top bit of byte 31
  // leaves the sign of x at zero.
  off[0] = 2;  // y = 2 has no x on Ed25519
  EXPECT_FALSE(verifyEd25519(off, "x", sig));
}

// A message past the first buffer sizes: the whole of it counts, not a prefix.
TEST(Ed25519, EveryByteOfALargeMessageCounts) {
  std::string exe(3 << 20, '\0');
  // i * 131 alone repeats every 256 bytes as a char; i >> 11 shifts the pattern by one every 2048
  // bytes, so neighbouring 2 KiB blocks differ.
  for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<char>(i * 131 + (i >> 11));
  std::string sig = testing::signTest(exe);
  EXPECT_TRUE(verifyEd25519(testing::testKey(), exe, sig));
  for (std::size_t at : {std::size_t{0}, exe.size() / 2, exe.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = exe;
    changed[at] ^= 0x04;
    EXPECT_FALSE(verifyEd25519(testing::testKey(), changed, sig));
  }
  // The length counts too: one byte less and one extra zero byte must both fail.
  EXPECT_FALSE(verifyEd25519(testing::testKey(), exe.substr(0, exe.size() - 1), sig));
  EXPECT_FALSE(verifyEd25519(testing::testKey(), exe + '\0', sig));
}

}  // namespace
}  // namespace vintrel::release
