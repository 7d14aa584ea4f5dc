/*
 * Tests key files and signing through the public functions. The first test uses the fixed test key
 * and hand-made texts, the second uses fresh seeds and checks signatures with the verifier.
 */
#include "internal/release/signing/signing.h"

#include <gtest/gtest.h>

#include "internal/release/test_keys.h"

namespace vintrel::release::signing {
namespace {

TEST(KeyFiles, EachHalfReadsBackAndNeverAsTheOther) {
  Seed seed = testing::testSeed();
  Key key = testing::testKey();
  std::string priv = privateKeyFile(seed, "first line\n\nthird line");
  std::string pub = publicKeyFile(key, "a public key");
  // The empty middle line must come out as a bare "#", without a trailing space.
  EXPECT_TRUE(priv.starts_with("# first line\n#\n# third line\ned25519-private "));
  EXPECT_TRUE(pub.starts_with("# a public key\ned25519-public "));
  EXPECT_EQ(readPrivateKeyFile(priv), seed);
  EXPECT_EQ(readPublicKeyFile(pub), key);

  // Each row goes to one reader. An expected error is matched as a part of the message, so the
  // rest of the wording may change.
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
  // The trace names the failing row. A failed ASSERT leaves the whole test, so later rows don't
  // run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<Key> r = c.asPublic ? readPublicKeyFile(c.text) : readPrivateKeyFile(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(Signing, ANewSeedSignsWhatItsPublicKeyVerifies) {
  auto a = newSeed();
  auto b = newSeed();
  // An ASSERT, because the lines below dereference both results.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto key = publicKeyOf(*a);
  ASSERT_TRUE(key);
  std::string sig = testing::signWith(*a, "an executable");
  EXPECT_TRUE(verifyEd25519(*key, "an executable", sig));
  // The same message signed by the other seed must fail, which shows that the verifier depends on
  // the key and not just on the message.
  EXPECT_FALSE(verifyEd25519(*key, "an executable", testing::signWith(*b, "an executable")));
}

}  // namespace
}  // namespace vintrel::release::signing
