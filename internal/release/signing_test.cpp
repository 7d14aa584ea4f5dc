/*
 * Checks key files and signatures in three ways: round trips and malformed texts for the key file
 * readers, stored bytes for fixed seeds and messages, and properties alone for random seeds. The
 * stored cases rebuild their inputs from small formulas, so the tables hold just a seed number, a
 * size and the expected output. Each signature made from those tables must both equal the stored
 * bytes and pass verifyEd25519 under the key derived from the same seed, which ties signing, key
 * derivation and verification together.
 */
#include "internal/release/signing/signing.h"

#include <gtest/gtest.h>

#include "internal/release/test_keys.h"

namespace vintrel::release::signing {
namespace {

// Both halves are 32 bytes, so nothing but the word at the start of the line can tell a seed from
// a public key. The test therefore reads each file with its own reader and then with the opposite
// one.
TEST(KeyFiles, EachHalfReadsBackAndNeverAsTheOther) {
  Seed seed = testing::testSeed();
  Key key = testing::testKey();
  std::string priv = privateKeyFile(seed, "first line\n\nthird line");
  std::string pub = publicKeyFile(key, "a public key");
  // The empty middle line must come out as a bare "#" with no space after it, and the key line
  // must follow the comments directly.
  EXPECT_TRUE(priv.starts_with("# first line\n#\n# third line\ned25519-private "));
  EXPECT_TRUE(pub.starts_with("# a public key\ned25519-public "));
  EXPECT_EQ(readPrivateKeyFile(priv), seed);
  EXPECT_EQ(readPublicKeyFile(pub), key);

  // Each case feeds one text to one reader. The "two keys" text repeats the same key, so even an
  // exact duplicate is refused. 31, 32 and 33 bytes all encode to 44 base64 characters, so the two
  // wrong sizes can be caught only by counting the decoded bytes, not by the length of the line.
  struct Case {
    const char* what;
    std::string text;
    bool asPublic;
    std::string error;  // part of it; empty: it reads
  } cases[] = {
      {"the private half as public", priv, true, "holds the other half"},
      {"the public half as private", pub, false, "holds the other half"},
      {"CRLF line ends", "# c\r\ned25519-public " + encodeBase64(std::string(32, 'k')) + "\r\n",
       true, ""},
      {"no key", "# only a comment\n\n", true, "holds no key"},
      {"two keys", pub + pub, true, "one line besides its comments"},
      {"no word", "# c\n" + encodeBase64(std::string(32, 'k')) + "\n", true, "doesn't begin with"},
      {"31 bytes", "ed25519-public " + encodeBase64(std::string(31, 'k')), true, "isn't 32 bytes"},
      {"33 bytes", "ed25519-private " + encodeBase64(std::string(33, 'k')), false,
       "isn't 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One variable can take either reader's result because a Seed and a Key are arrays of the same
    // shape.
    base::Result<Key> r = c.asPublic ? readPublicKeyFile(c.text) : readPrivateKeyFile(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // ASSERT rather than EXPECT: the next line asks for the error, which exists only if reading
      // failed. It also ends the whole test, leaving the later cases unrun.
      ASSERT_FALSE(r);
      // Looks for a part of the message, so the wording around it can change without breaking the
      // case.
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// Seeds, keys and signatures stored from the signer that made the releases so far: a
// new signer must make the same bytes, key files included.
signing::Seed storedSeed(int n) {
  signing::Seed s{};
  // The cast keeps the low 8 bits. Seed 0 starts 5, 16, 27 and wraps at j = 23, where 258 becomes
  // 2; seed 1 starts at 42. Changing the formula would invalidate every stored key and signature
  // below.
  for (std::size_t j = 0; j < s.size(); ++j) s[j] = static_cast<std::uint8_t>(n * 37 + j * 11 + 5);
  return s;
}

// "an executable" for 13 bytes; otherwise bytes made by a formula.
std::string storedMessage(int n, std::size_t size) {
  // This text ignores `n`, so at 13 bytes the seeds all sign the same message and their signatures
  // differ through the key alone.
  if (size == 13) return "an executable";
  std::string m(size, '\0');
  // i * 131 alone repeats every 256 bytes; adding i >> 11 shifts the values by one every 2048
  // bytes, so blocks at different offsets differ. For n = 0, byte 0 is 0, byte 1 is 131 and byte
  // 2048 is 1.
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 131 + (i >> 11) + n);
  return m;
}

// Ed25519 signing is deterministic, so exact bytes can be compared; a single changed bit in a
// seed, message or signature fails the case.
TEST(Signing, MakesTheStoredKeysAndSignatures) {
  struct KeyCase {
    int seed;
    const char* publicKey;   // base64, as in a public key file
    const char* privateKey;  // base64, as in a private key file
  } keys[] = {
      {0, "nKDahnJtgoLOTgcZ320fTbKQK9/nhjKsSJDQuajjjic=",
       "BRAbJjE8R1JdaHN+iZSfqrXAy9bh7PcCDRgjLjlET1o="},
      {1, "pLXJFOU6SNvAL48B/LNTiTYqWF1CCptz86EiJsjO7vA=",
       "KjVAS1ZhbHeCjZijrrnEz9rl8PsGERwnMj1IU15pdH8="},
      {2, "u7MwFxCsdUWteyIVrBAzxwmzREebQB7ZShpehD5cHUc=",
       "T1plcHuGkZynsr3I097p9P8KFSArNkFMV2JteIOOmaQ="},
      {3, "+BanpST4e4pzWKs5dF5MuOhWzk2GLzwVSdg8ul+hXpM=",
       "dH+KlaCrtsHM1+Lt+AMOGSQvOkVQW2ZxfIeSnaizvsk="},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.seed);
    auto key = publicKeyOf(storedSeed(k.seed));
    ASSERT_TRUE(key) << key.error().text();
    // Compares the whole file text, so the comment form, the word, the single space and the final
    // newline are pinned along with the key.
    EXPECT_EQ(publicKeyFile(*key, "c"), std::string("# c\ned25519-public ") + k.publicKey + "\n");
    EXPECT_EQ(privateKeyFile(storedSeed(k.seed), "c"),
              std::string("# c\ned25519-private ") + k.privateKey + "\n");
  }
  // Four seeds, each with six sizes: empty, the short text, one below, at and one above 65536, and
  // 1048593, which is 2^20 + 17. Each signature is 128 hex digits for 64 bytes.
  struct SignatureCase {
    int seed;
    std::size_t size;
    const char* signature;
  } signatures[] = {
      {0, 0,
       "200bc1843db8513752afc03991c4d8be941bee0977a69d4377907f5dd853bf76"
       "a2eecd2992ffbf05f7230a8def5c005a9fc770711b35d7e0476f48d51158b70b"},
      {0, 13,
       "d36cb30cd290b1742cabc1a98d20134d0c2e12e76f04de3644f9155b45639376"
       "f5bb71d6bb532a286c720723b212610dbc0ecbd8253beb30d033a0e59aec7308"},
      {0, 65535,
       "bbd14845f46033991ce7094b70024ae2b4433abaa570b965168f39d94a794e65"
       "8693c52ad7e7e289a60e6e91ecd4392eebc6d36a9ac2a3f5abee97b21f0db805"},
      {0, 65536,
       "7a2c4ed0debc4c1118d2c898e938b13e6931f6b7d23696772676e4de4af0e1e3"
       "add40be2dab8cc84302f78f34faf1e50f03e3394654114730f48cbf6f892440c"},
      {0, 65537,
       "b4cb198035c7d4d2b67c7c5c8dacec2472c0df290e11c142d4b2ea2a5859d08f"
       "a3ebc79d0ba2f0414fae8942b583eb4fa5dc8f862051e22aca93fa03fd4a8507"},
      {0, 1048593,
       "20ee3789bfb5b4b539124c52eb11d40924060c458b69fe9383f10104340aec5c"
       "8879e30cdca57ff1a8d0af04b1af8395bbdbd26bef8e4ce68d0e08ef01b43102"},
      {1, 0,
       "f76706610582286a1971f426bca4965977bcafe9fb8ddee4afcdad7380c076ca"
       "2ecfad0b733bb57775a363674df14721936817ea3b3c17f5113bf3998cee500e"},
      {1, 13,
       "0e4daf94b76622e5fd43b1bef06a8a31ebaee5daf7d077cf2b3f07f977ccea3a"
       "453be16d48b1c8ef4b29c0328ab2075a3b6e25dab0368e701ffa20ca855f310d"},
      {1, 65535,
       "199c3ca46086055efeed01f1e160a74469558283bb80d90b44d50882475d1fd4"
       "398457004dffb009a439183d4984a526c1b9e2d0eebb3da19e6536a782117f09"},
      {1, 65536,
       "742b63c3fdd694fea88dbefbb2392115a1fde8994f672b590d09c4bc01fe3b68"
       "8b44888f4a1cc6277ea3890fd0b54b50e7d4a41f653de7226bea93f24a0ea90c"},
      {1, 65537,
       "75bd46c2af71da6b78f7eba952c75fbcff2930daf1122b508c0e72be89caf14d"
       "5c2f370a6ba847dee93e5369cbed44217cf4f8cd71df70417596d2d15657870a"},
      {1, 1048593,
       "89b2d6e28096dafaff5fb6560309f1f1489d004070b6d1bb38260e59ed48b4ab"
       "8381a44b5420c0103c71f1b10b83233c5aecdb139cc43a4bb4233ad1ed3e2709"},
      {2, 0,
       "62ececef30e02cd07f044d57836a72aa77a298c4635443183772eb9726160b1e"
       "42e972e69750a596ab4cb87214adac57862ba0379477ab458e25f417abcfcc00"},
      {2, 13,
       "d34c06d67f822027bb41157810e20f303b4efa9333a638b1fcad047171615740"
       "78fc1a2b55cb618795dc3746f764f8f79616e8b237c9b80223d0bb5724acac02"},
      {2, 65535,
       "eb496cd8d5854802ee29793ebac561f1a959fc7ef85ef76273bc071334517117"
       "f8fda34c067e43e51d0dcd31e85bc0d4591801aa3f0e9fe917161be531bb020f"},
      {2, 65536,
       "da6d571ed5f2e9bf0482978bd85bf19c90aa7b3c41940456466b3eef64143ee0"
       "4cebfaa89a5ca02d992283c2d1936dd5df74668001c17ee4f488af557875e206"},
      {2, 65537,
       "8862060389aeea33cebeac0999690bb1d71a0e267b14e80a4ad4670c6a6a58e5"
       "4f491c81575b675315218d17559e63c78272c241d3c5a1db9e5ee85001e9630b"},
      {2, 1048593,
       "d9aa4222639971e4446e212427109da2ea13845830542b1995137f2dc4b44986"
       "c227d1c0fc5567c97c006da5b281f00f9a844f495d5fa7e1566c11b5598f400a"},
      {3, 0,
       "23d1a7fa8bcee984b762aa414168eabe36aa41f0b164b9e433765cf7c8934b9d"
       "931eeece018f2dcb97a34100ffa1e6a19a23d2499897bd31abd1745a46ef290e"},
      {3, 13,
       "1d417c3647cbdf6156472e11cb246b0541d6180ae0d0dd0f9b47d5c502fdcd7f"
       "d5302cfca0567544db7822702c04fc2c1669d932d339e41b206a7169514eba02"},
      {3, 65535,
       "4959db4d6a42ed5009fd2daed975e3cfe9fecf9a475f6aa7399a59ffeccdb78b"
       "5280471c4dc35681aa0fd407dee74273d28091b087cd9237587800d0f36c1106"},
      {3, 65536,
       "bdc7668c6a66acc2704947e489be1f584963ecf261e4c9e5142f122e0a5ae851"
       "d322fd7d7af1216644de0cee95ed4a135b804c68446da59daa9c8e9159a2a907"},
      {3, 65537,
       "738cca74af8c7009db172ab7df0b4f55602a6b2af7f7531ae49167220f3e967b"
       "6271391e3d73de32abfababfc26917f1142d1e2c4618a13dd71d94c65de03b05"},
      {3, 1048593,
       "a78ea272c3ec6457acf2dfecb4dca2235abda31452496199879d195345d75fa9"
       "f1cb5d005aa634498ec17b0b5df90cce06a71c8d9cd75937136985acaf487204"},
  };
  for (const auto& c : signatures) {
    // Names the seed and size in a failure, since the signature bytes alone wouldn't show which
    // case broke.
    SCOPED_TRACE(std::to_string(c.seed) + ", " + std::to_string(c.size) + " bytes");
    std::string msg = storedMessage(c.seed, c.size);
    std::string sig = testing::signWith(storedSeed(c.seed), msg);
    EXPECT_EQ(sig, testing::fromHex(c.signature));
    auto key = publicKeyOf(storedSeed(c.seed));
    ASSERT_TRUE(key);
    // Matching the stored bytes doesn't show that the public key derived here accepts them, so
    // that is checked separately.
    EXPECT_TRUE(verifyEd25519(*key, msg, sig));
  }
}

// A random seed has no stored answer to compare with, so this checks what must hold for any seed.
TEST(Signing, ANewSeedSignsWhatItsPublicKeyVerifies) {
  auto a = newSeed();
  auto b = newSeed();
  ASSERT_TRUE(a && b);
  // Two 32-byte random seeds are equal by chance about once in 2^256, so equality here means the
  // generator repeats itself.
  EXPECT_NE(*a, *b);
  auto key = publicKeyOf(*a);
  ASSERT_TRUE(key);
  std::string sig = testing::signWith(*a, "an executable");
  EXPECT_TRUE(verifyEd25519(*key, "an executable", sig));
  // Same message, other seed: the signature must fail under the first key, which shows that
  // verification depends on the key and doesn't accept just any well-formed signature.
  EXPECT_FALSE(verifyEd25519(*key, "an executable", testing::signWith(*b, "an executable")));
}

}  // namespace
}  // namespace vintrel::release::signing
