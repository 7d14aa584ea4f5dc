/*
 * Runs known pairs of bytes and text through both directions, then checks that texts which are
 * almost base64 decode to nothing.
 */
#include "internal/release/base64.h"

#include <gtest/gtest.h>

namespace vintrel::release {
namespace {

TEST(Base64, RoundTripsRFC4648AndTakesOnlyTheCanonicalWriting) {
  // RFC 4648, section 10.
  struct Vector {
    // Views carry their own length, which lets the last vector hold a zero byte.
    std::string_view bytes, text;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string_view("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(std::string(v.text));
    EXPECT_EQ(encodeBase64(v.bytes), v.text);
    // An absent result compares unequal to any string, so a refusal fails here without a separate
    // check.
    EXPECT_EQ(decodeBase64(v.text), std::string(v.bytes));
  }
  // In "Zm9=", "9" is 61, binary 111101, and its last two bits are left over; the valid "Zm8=" has
  // 60 there, ending in 00.
  const char* refused[] = {
      "Zg",                                                    // no padding
      "Zg=",                                                   // short padding
      "Zh==",                                                  // bits left over in the last group
      "Zm9=",                                                  // likewise
      "Zm8=Zm8=",                                              // padding before the end
      "=Zg=",     "====", "Z===", "Zm9v\n", " Zm9v", "Zm 9v",  // no white space
      "-_8A",                                                  // the URL-safe alphabet
      "Zm9v!A==",
  };
  for (const char* r : refused) {
    SCOPED_TRACE(r);
    EXPECT_EQ(decodeBase64(r), std::nullopt);
  }
}

}  // namespace
}  // namespace vintrel::release
