/*
 * Checks that the built-in key fits the kind of build, that only usable 32-byte keys come out of
 * base64 text, and that a bad text ends the process. The build passes its kind in as
 * VINTREL_EXPECT_TEST_BUILD, so isTestBuild() is held against an answer from outside the code.
 * None of the tests alters shared state, so they can run in any order.
 */
#include "internal/release/key.h"

#include <gtest/gtest.h>

#include "internal/release/test_keys.h"

namespace vintrel::release {
namespace {

constexpr bool kExpectTestBuild = VINTREL_EXPECT_TEST_BUILD;

TEST(Key, TheBuiltInKeyIsTheBuildsAndATestBuildsIsTheTestKey) {
  EXPECT_EQ(publicKey.size(), 44u);
  EXPECT_EQ(isTestBuild(), kExpectTestBuild);
  // A plain `if`, so both branches must compile in either build, and VINTREL_TEST_KEY_PUBLIC must
  // be defined in both.
  if (kExpectTestBuild) {
    EXPECT_EQ(publicKey, VINTREL_TEST_KEY_PUBLIC);
    EXPECT_EQ(PublicKey(), testing::testKey());
  } else {
    EXPECT_NE(PublicKey(), testing::testKey());
  }
  // The test key's halves belong together.
  auto derived = signing::publicKeyOf(testing::testSeed());
  // ASSERT, since the next line dereferences `derived`.
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, testing::testKey());
}

TEST(Key, OnlyThirtyTwoBytesOfBase64AreAKey) {
  struct Case {
    std::string_view text;
    bool key;
  } cases[] = {
      {VINTREL_TEST_KEY_PUBLIC, true},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", true},  // RFC 8032's first key
      // 32 bytes, but no key anything was signed with: a point of order 4, one of order 8,
      // and a key with a part of order 2.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=", false},
      {"6l74QAwx70HijyLnGLQ/ZpgbKc9kWvKg4iN5m+2qzkc=", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", false},  // bits left over
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},  // 31 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},  // 33 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"ed25519-public AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(keyFromText(c.text).has_value(), c.key);
  }
}

TEST(KeyDeathTest, AMalformedBuiltInKeyStopsTheProgram) {
  for (std::string_view bad : {"", "AAAA", "7tNuvVT0o0HOp9Yr8B2thNqa8PU2cbUdkQ+CKtuD87l=",
                               "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                               "6l74QAwx70HijyLnGLQ/ZpgbKc9kWvKg4iN5m+2qzkc="}) {
    SCOPED_TRACE(std::string(bad));
    // The exit happens in a child process, so the loop goes on to the next text. The anchors allow
    // nothing else on stderr.
    EXPECT_EXIT((void)keyOrStop(bad), ::testing::ExitedWithCode(2),
                "^internal/release/key: publicKey isn't an ed25519 public key\n$");
  }
}

}  // namespace
}  // namespace vintrel::release
