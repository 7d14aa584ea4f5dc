/*
 * Runs sha1 over known inputs and compares each digest, as lowercase hex, with the expected text.
 */
#include "internal/config/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::config {
namespace {

std::string hex(const SHA1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    // High nibble first: 0xda gives "da".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// FIPS 180's examples, one block, two blocks, and a million bytes.
TEST(SHA1, TheStandardsExamples) {
  // The input is a std::string so that a case can hold a zero byte, given with its length.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string("\0\xff", 2), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters to keep the million-byte input out of a failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    auto d = sha1(c.input);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(*d), c.digest);
  }
}

}  // namespace
}  // namespace vintrel::config
