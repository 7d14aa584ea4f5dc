/*
 * Checks Ed25519 verification against fixed vectors, and the key check against a table of good and
 * bad encodings. Each table row is decoded from hex, put through one of the two functions and
 * compared with the expected answer, with SCOPED_TRACE naming the row in a failure. The RFC rows
 * also rebuild the key and signature with the signing half, then damage the good signature in one
 * way at a time. Large messages come from a byte formula instead of stored data, so their
 * signatures hold only while that formula stays the same. No test leaves anything behind that
 * another needs, so they can run in any order.
 */
#include "internal/release/ed25519.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/release/test_keys.h"

namespace vintrel::release {
namespace {

using testing::fromHex;

// Takes the 32 bytes in the order they are written, which for a key is the low byte of y first and
// the sign bit of x in the top bit of the last byte.
Key keyFromHex(std::string_view hex) {
  // The key starts as zeros and the copy is bounded by the shorter of the two, so a text of fewer
  // than 64 digits leaves the high bytes zero and a longer one is cut. Neither is reported here: a
  // vector has to be written with its full length.
  Key k{};
  std::string b = fromHex(hex);
  std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
  return k;
}

// Adds the group order to the scalar half of a signature: the same point equation
// holds, so only the range check refuses it.
std::string addOrder(std::string sig) {
  // The order L with its low byte first, as S is stored: the last byte, 0x10, is the 2^252 in it.
  // Decoded once, on the first call.
  static const std::string order =
      fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Addition by bytes from the low end, as on paper. For the first RFC vector, 0x5f + 0xed =
  // 0x14c, so 0x4c is written and 1 carried; then 0xb8 + 0xd3 + 1 = 0x18c writes 0x8c and carries
  // 1 again.
  int carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // S is the second half, bytes 32 to 63. The casts matter where char is signed: a byte of 0x80
    // or more would otherwise count as negative and spoil the sum and the carry.
    int v = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // No carry is lost at the end: a valid S is below L, so the sum is below 2L, which fits in the
  // 32 bytes. The length stays 64, so the length check can't be what refuses the result.
  return sig;
}

// RFC 8032, section 7.1, tests 1 to 3, and the ways a signature can fail to be one.
TEST(Ed25519, VerifiesExactlyTheSignaturesOfRFC8032) {
  // All four fields are hex, the message too: "72" is the single byte 0x72, not two characters. In
  // StoredVectors below the message is plain text instead.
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
    // An ASSERT, because the lines below index up to byte 63 and cut the signature at 63. It ends
    // the whole test, not just this row.
    ASSERT_EQ(sig.size(), 64u);
    // The undamaged signature has to pass first; without that, the refusals further down would
    // prove nothing.
    EXPECT_TRUE(verifyEd25519(key, msg, sig));

    // The signing half makes the same signature (Ed25519 is deterministic) and key.
    signing::Seed seed{};
    std::string s = fromHex(v.secret);
    // Copies seed.size() bytes whatever the text decoded to, so each secret has to decode to at
    // least that many.
    std::memcpy(seed.data(), s.data(), seed.size());
    auto pub = signing::publicKeyOf(seed);
    // The result may hold an error instead of a key, so it is checked before it is dereferenced.
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(*pub, key);
    EXPECT_EQ(testing::signWith(seed, msg), sig);

    struct Bad {
      // The strings are held by value because several are built from temporaries in the list
      // below; views of those would dangle once the list is made.
      const char* what;
      std::string message;
      std::string signature;
    };
    std::string flippedR = sig, flippedS = sig, flippedLast = sig;
    // Bytes 0 to 31 are R, so this changes the encoded point and leaves S alone.
    flippedR[0] ^= 0x01;
    // Byte 40 is byte 8 of S, so this moves S by 2^68. In all three vectors the top byte of S is
    // below 0x10 and stays so, which keeps S below the group order: the range check passes and the
    // signature equation has to refuse it.
    flippedS[40] ^= 0x10;
    // Sets bit 255 of S, for the first vector 0x0b to 0x8b in the top byte. S is then far above
    // the group order, so this one is for the range check.
    flippedLast[63] ^= 0x80;
    // The last four rows are refused by length alone. The 65-byte one begins with the whole good
    // signature, so a check of the first 64 bytes only would accept it. The base64 one is 88
    // characters: verification takes raw bytes and decodes nothing, and Checker::Download hands it
    // what it fetched as it is.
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

// Bytes made by a formula, as the stored signatures of large messages were made from.
std::string madeMessage(std::size_t size) {
  std::string m(size, '\0');
  // The low byte of i * 131 repeats every 256 bytes; i >> 11 adds one for each 2048, so
  // neighbouring blocks differ. Byte 0 is 0, byte 1 is 0x83, and byte 2048 is 1. Changing this
  // breaks the four large vectors below that are expected to verify.
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 131 + (i >> 11));
  return m;
}

// Stored vectors. The large messages were signed by another program (OpenSSL's Ed25519)
// with the seed 05 10 1b ... (5 + 11 i). The rest were made so that a lenient check would
// take them: a key or an R of small order (the eight points of the curve's torsion group)
// with S chosen so that [S]B - [k]A = R holds, with the cofactor where it must; the
// identity written as p + 1 with either sign bit; S = L, which is 0 once reduced; and a
// key with a part of order 2, whose signatures hold only when k is even.
TEST(Ed25519, StoredVectors) {
  // The small-order key rows use S = 0 with the identity as R, so the bare equation asks only that
  // [k]A be the identity. Since k is a hash over R, the key and the message, the message text is
  // part of the vector: rewording one may leave a row that even a lenient check refuses.
  struct Vector {
    const char* what;
    const char* key;
    const char* message;  // text, unless `made` gives the size of madeMessage
    const char* signature;
    bool valid;
    // Zero, the default for rows that leave it out, means that the text is used. An empty message
    // is therefore written as an empty text with no size.
    std::size_t made = 0;
  } vectors[] = {
      {"64 KiB less one byte", "9ca0da86726d8282ce4e0719df6d1f4db2902bdfe78632ac4890d0b9a8e38e27",
       "",
       "bbd14845f46033991ce7094b70024ae2b4433abaa570b965168f39d94a794e65"
       "8693c52ad7e7e289a60e6e91ecd4392eebc6d36a9ac2a3f5abee97b21f0db805",
       true, 65535},
      {"64 KiB", "9ca0da86726d8282ce4e0719df6d1f4db2902bdfe78632ac4890d0b9a8e38e27", "",
       "7a2c4ed0debc4c1118d2c898e938b13e6931f6b7d23696772676e4de4af0e1e3"
       "add40be2dab8cc84302f78f34faf1e50f03e3394654114730f48cbf6f892440c",
       true, 65536},
      {"64 KiB and one byte", "9ca0da86726d8282ce4e0719df6d1f4db2902bdfe78632ac4890d0b9a8e38e27",
       "",
       "b4cb198035c7d4d2b67c7c5c8dacec2472c0df290e11c142d4b2ea2a5859d08f"
       "a3ebc79d0ba2f0414fae8942b583eb4fa5dc8f862051e22aca93fa03fd4a8507",
       true, 65537},
      {"1 MiB and 17 bytes", "9ca0da86726d8282ce4e0719df6d1f4db2902bdfe78632ac4890d0b9a8e38e27", "",
       "20ee3789bfb5b4b539124c52eb11d40924060c458b69fe9383f10104340aec5c"
       "8879e30cdca57ff1a8d0af04b1af8395bbdbd26bef8e4ce68d0e08ef01b43102",
       true, (1u << 20) + 17},
      {"1 MiB and 17 bytes, signed for 64 KiB",
       "9ca0da86726d8282ce4e0719df6d1f4db2902bdfe78632ac4890d0b9a8e38e27", "",
       "7a2c4ed0debc4c1118d2c898e938b13e6931f6b7d23696772676e4de4af0e1e3"
       "add40be2dab8cc84302f78f34faf1e50f03e3394654114730f48cbf6f892440c",
       false, (1u << 20) + 17},
      {"the torsion point 0 (order 1) as the key",
       "0100000000000000000000000000000000000000000000000000000000000000", "torsion key 0/0",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 1 (order 2) as the key",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "torsion key 1/2",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 2 (order 4) as the key",
       "0000000000000000000000000000000000000000000000000000000000000000", "torsion key 2/6",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 3 (order 4) as the key",
       "0000000000000000000000000000000000000000000000000000000000000080", "torsion key 3/17",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 4 (order 8) as the key",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "torsion key 4/9",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 5 (order 8) as the key",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", "torsion key 5/1",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 6 (order 8) as the key",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "torsion key 6/41",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 7 (order 8) as the key",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "torsion key 7/6",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"the torsion point 0 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 0",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "b4b2367277ec93461c89385edb23eb68e58e7a9aa93e41cd55334d54d5194d0c",
       false},
      {"the torsion point 1 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 1",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
       "4f5d3b2bc11d86aa5333e6d2d2ad5c44f80782981f70dbb86ad20192f4f8b708",
       false},
      {"the torsion point 2 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 2",
       "0000000000000000000000000000000000000000000000000000000000000000"
       "23a8ce4278c40da973f4df12caedfb405ecf513af7a2449264b54eb30f09330c",
       false},
      {"the torsion point 3 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 3",
       "0000000000000000000000000000000000000000000000000000000000000080"
       "1abcec9c4f6ede9de45b911b9192068fe603d7bd178847cd3cac5d1d62eaa406",
       false},
      {"the torsion point 4 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 4",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"
       "eb96fcbd5adb3ba0c8161ece12f6370cf5e110e1328e1a60a6cb7671b35c9f05",
       false},
      {"the torsion point 5 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 5",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"
       "a50f920558ef9628b8c375ed8050f397dec26b6463cbd761489f5b32545b3a06",
       false},
      {"the torsion point 6 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 6",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
       "d9f298dbb99acabbfea2da30a0068aa80535ad4b9bccb911bf133377a1e78c0d",
       false},
      {"the torsion point 7 as R",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "torsion R 7",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"
       "686643625b48fbda4bf28f6f24f370feff40a01480c06ddedf2cf1cf1eed7706",
       false},
      {"S = L, the identity as key and R",
       "0100000000000000000000000000000000000000000000000000000000000000", "S is L",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
       false},
      {"R = p + 1 (the identity), sign bit 0",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "non-canonical R 0",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
       "25fa1d60810e4dcb356f8b6bc23304f186332936bcafeb6ac6b6735d8806e701",
       false},
      {"R = p + 1 (the identity), sign bit 1",
       "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8", "non-canonical R 1",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "d8eb855fac672480d1f713aac95ee0311d842a3ad6d3e1ab3e4f929e9ae6e00f",
       false},
      {"A = p + 1 (the identity), sign bit 0",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "non-canonical A 0",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"A = p + 1 (the identity), sign bit 1",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "non-canonical A 1",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"a mixed-order key, k even",
       "ea5ef8400c31ef41e28f22e718b43f66981b29cf645af2a0e223799bedaace47", "mixed-order key 0",
       "5c152bb3d4360aa0d856977a3f3afc6315400c4a848c919a55a36a7229d9132b"
       "bcc64e110d50ab13084104bc4a0775b0b33ad93e38dba255698264ad3d941309",
       true},
      {"a mixed-order key, k odd",
       "ea5ef8400c31ef41e28f22e718b43f66981b29cf645af2a0e223799bedaace47", "mixed-order key odd 0",
       "1c28a988aded353b52893a89dbcd47d67cc845845e1e40d3bbda0766905c4932"
       "1679071f079b7cd2dabe94b04e82fd3e8fe92ac569d5c74a3461c9554e18c905",
       false},
      {"A with y = p + 3, sign bit 0",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
      {"A with y = p + 3, sign bit 1",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       false},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.what);
    // A byte of madeMessage depends only on its position, so the 64 KiB message is a prefix of the
    // one of 1 MiB and 17 bytes. The row that pairs the longer message with the shorter one's
    // signature thus catches a check that stops after 64 KiB.
    std::string msg = v.made ? madeMessage(v.made) : std::string(v.message);
    std::string sig = fromHex(v.signature);
    // Keeps a mistyped signature from passing as a "no" for its length, when the row is meant to
    // test something else.
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(verifyEd25519(keyFromHex(v.key), msg, sig), v.valid);
  }
}

// usableKey refuses in two steps, and the rows reach both. With ee ff .. 7f the low byte is at
// least 0xed and the rest is full, so the first step refuses it as y of p or more. With ec ff ..
// 7f (p - 1) and eb ff .. 7f (p - 2) the low byte is below 0xed, so they go on to libsodium's
// conversion, which refuses one for its order and the other for being off the curve.
TEST(Ed25519, OnlyPointsOfTheBasePointsGroupAreUsableKeys) {
  struct Case {
    const char* what;
    const char* key;
    // This is a stricter question than whether a signature verifies: the mixed-order key is false
    // here, while StoredVectors has a signature by the same key that is valid.
    bool usable;
  } cases[] = {
      {"RFC 8032 test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"RFC 8032 test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true},
      {"the seed 00 01 .. 1f", "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",
       true},
      {"the identity", "0100000000000000000000000000000000000000000000000000000000000000", false},
      {"the point of order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"a point of order 4 (all zero)",
       "0000000000000000000000000000000000000000000000000000000000000000", false},
      {"the other point of order 4",
       "0000000000000000000000000000000000000000000000000000000000000080", false},
      {"a point of order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       false},
      {"another point of order 8",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
      {"a third point of order 8",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
      {"the fourth point of order 8",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
      {"the identity as p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
      {"y = p + 3, a point not of small order",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 3 with the sign bit",
       "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      // [a]B plus the point of order 2: refused only with the fix of Debian's libsodium
      // (its check of the group looked at x alone).
      {"a mixed-order key", "ea5ef8400c31ef41e28f22e718b43f66981b29cf645af2a0e223799bedaace47",
       false},
      {"y = 2, off the curve", "0200000000000000000000000000000000000000000000000000000000000000",
       false},
      {"y = p - 2, the largest y below p but one, off the curve",
       "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(usableKey(keyFromHex(c.key)), c.usable);
  }
  // The key that the signatures from signTest are checked with has to meet the same rule.
  EXPECT_TRUE(usableKey(testing::testKey()));
}

// A key that is no point of the curve verifies nothing.
TEST(Ed25519, AKeyOffTheCurveVerifiesNothing) {
  std::string sig = testing::signTest("x");
  // Bytes are low first, so setting byte 0 of a zeroed key gives y = 2 with the sign bit clear,
  // the same encoding as the off-curve row above. Verification has to answer false for it, though
  // nobody has passed it through usableKey first.
  Key off{};
  off[0] = 2;  // y = 2 has no x on Ed25519
  EXPECT_FALSE(verifyEd25519(off, "x", sig));
}

// A message past the first buffer sizes: the whole of it counts, not a prefix.
TEST(Ed25519, EveryByteOfALargeMessageCounts) {
  // 3 MiB, filled by the same formula as madeMessage. The first byte is zero, so the length has to
  // come from the string and not from a terminator.
  std::string exe(3 << 20, '\0');
  for (std::size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<char>(i * 131 + (i >> 11));
  // Signed while the test runs, so this needs the signing half and verification to agree on a
  // large message; the stored vectors don't involve the signing half.
  std::string sig = testing::signTest(exe);
  EXPECT_TRUE(verifyEd25519(testing::testKey(), exe, sig));
  // The first byte, the middle one (1572864) and the last (3145727): a check that skips the start,
  // the end or a later block fails on one of them.
  for (std::size_t at : {std::size_t{0}, exe.size() / 2, exe.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = exe;
    // Flipping one bit always changes the byte, whatever the formula put there.
    changed[at] ^= 0x04;
    EXPECT_FALSE(verifyEd25519(testing::testKey(), changed, sig));
  }
  // The length counts as well as the contents: one byte fewer has to be refused.
  EXPECT_FALSE(verifyEd25519(testing::testKey(), exe.substr(0, exe.size() - 1), sig));
  // Adding a char to a std::string appends a real zero byte, so the message is one byte longer
  // though its text looks the same.
  EXPECT_FALSE(verifyEd25519(testing::testKey(), exe + '\0', sig));
}

}  // namespace
}  // namespace vintrel::release
