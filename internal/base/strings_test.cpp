/*
 * Checks the text helpers on literal inputs, with a table of cases for trimming white space and
 * single expectations for the rest. The inputs lean on the edges: empty text, broken UTF-8,
 * non-ASCII letters and cuts at or past the end.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::base {
namespace {

TEST(Strings, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  https://dash.example.com \r\n", "https://dash.example.com"},
      {"a  b", "a  b"},
      {"\u00A0\u3000x\u2028\u0085", "x"},
      {"\u2003 \u202Fx y\u205F\u1680", "x y"},
      // A zero-width space is a format character, not white space.
      {"\u200Bx", "\u200Bx"},
      // Broken UTF-8 at either end is kept.
      {"\xC2x\xC2", "\xC2x\xC2"},
      {"\xA0x", "\xA0x"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(Strings, TrimRight) {
  EXPECT_EQ(trimRight("http://127.0.0.1:8188/comfy///", "/"), "http://127.0.0.1:8188/comfy");
  EXPECT_EQ(trimRight("///", "/"), "");
  EXPECT_EQ(trimRight("a/b", "/"), "a/b");
  // The second argument is a set, not a suffix: '.', '/', '.' and '/' go one by one until 'x'
  // stops the loop.
  EXPECT_EQ(trimRight("x/./.", "/."), "x");
  EXPECT_EQ(trimRight("", "/"), "");
}

TEST(Strings, ASCIICase) {
  EXPECT_EQ(toLowerASCII("HTTPS://Dash.Example.COM/ÄÖ"), "https://dash.example.com/ÄÖ");
  EXPECT_TRUE(equalFoldASCII("TOKEN", "token"));
  EXPECT_TRUE(equalFoldASCII("memUsedBytes", "MEMUSEDBYTES"));
  EXPECT_TRUE(equalFoldASCII("", ""));
  EXPECT_FALSE(equalFoldASCII("Ä", "ä"));
  EXPECT_FALSE(equalFoldASCII("token", "tokens"));
  // '[' and '{' differ from letters only in the case bit; they must not match.
  EXPECT_FALSE(equalFoldASCII("[", "{"));
  // These two sit just below 'A' and 'a', 0x20 apart, and so test the lower edge of the range.
  EXPECT_FALSE(equalFoldASCII("@", "`"));
}

TEST(Strings, Join) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "b"}, " · "), "a ·  · b");
}

TEST(Strings, CutBytes) {
  // "é" is the two bytes C3 A9, so a cut after two bytes keeps 'h' and C3 alone.
  EXPECT_EQ(cutBytes("héllo", 2), "h\xC3");
  EXPECT_EQ(cutBytes("héllo", 100), "héllo");
  EXPECT_EQ(cutBytes("abc", 3), "abc");
  EXPECT_EQ(cutBytes("abc", 0), "");
}

}  // namespace
}  // namespace vintrel::base
