/*
 * Holds sha256 to published digests and tries sameDigest on an equal and a differing pair.
 */
#include "tools/devdash/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::devdash {
namespace {

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// FIPS 180's examples: the stored digests of codes and tokens must stay what they were.
TEST(SHA256, TheStandardsExamples) {
  // The lengths matter too: 56 bytes leave no room for the padding in the first 64-byte block, so
  // a second is needed, and a million bytes run through many blocks.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cut short because the last input would fill the failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(hex(sha256(c.input)), c.digest);
  }
  EXPECT_TRUE(sameDigest(sha256("abc"), sha256("abc")));
  EXPECT_FALSE(sameDigest(sha256("abc"), sha256("abd")));
}

}  // namespace
}  // namespace vintrel::devdash
