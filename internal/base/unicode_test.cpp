#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/utf.h"

namespace vintrel::base {
namespace {

std::string utf8(char32_t r) {
  std::string s;
  appendUTF8(s, r);
  return s;
}

TEST(Unicode, IsSpaceIsTheWhiteSpaceProperty) {
  // Every White_Space character, and none of its neighbours or look-alikes.
  const std::u32string spaces =
      U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
      U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  for (char32_t r : spaces) EXPECT_TRUE(isSpace(r)) << std::hex << static_cast<int>(r);
  const std::u32string others = {
      0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,     0x86,
      0x9F,   0xA1,   0x167F, 0x1681, 0x180E,  // Mongolian vowel separator: no longer white space
      0x1FFF, 0x200B,                          // zero-width space
      0x200C, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030,   0x205E,
      0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF, 0,
  };
  for (char32_t r : others) EXPECT_FALSE(isSpace(r)) << std::hex << static_cast<int>(r);
}

TEST(Unicode, RemoveSpaceKeepsEverythingElseAsItWas) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ABCD-1234", "ABCD-1234"},
      {" \tabcd - 12\u00A034 \r\n", "abcd-1234"},
      {"\u2007\u202F\u3000x\u2028\u2029y\u205F", "xy"},
      {"a\u200Bb", "a\u200Bb"},  // zero-width space is not white space
      {"a\xC2 b\xFF",
       "a\xC2"
       "b\xFF"},  // broken bytes stay, the space goes
      {"\xC2\xA0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(removeSpace(c.in), c.want);
  }
}

TEST(Unicode, ToUpperUsesTheFullDefaultMapping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abcd-1234", "ABCD-1234"},
      {"ABCD-1234", "ABCD-1234"},
      {"a{z}`@[", "A{Z}`@["},
      // Latin-1: ÿ and µ leave their block.
      {"\u00E9\u00F6\u00FF\u00B5\u00F7", "\u00C9\u00D6\u0178\u039C\u00F7"},
      // One character to several.
      {"stra\u00DFe", "STRASSE"},
      {"\uFB03x", "FFIX"},
      {"\u0149", "\u02BCN"},
      {"\u0390", "\u0399\u0308\u0301"},
      // Runs of every other character: the lower case moves, its capital stays.
      {"\u0101\u0100\u0103\u0102\u012F\u0130", "\u0100\u0100\u0102\u0102\u012E\u0130"},
      // Title case and the dotless i.
      {"\u01C5\u01C6\u0131i", "\u01C4\u01C4II"},
      {"\u03C3\u03C2\u03B1", "\u03A3\u03A3\u0391"},
      {"\u0436\u0451", "\u0416\u0401"},
      {"\u10D0", "\u1C90"},          // Georgian Mkhedruli to Mtavruli
      {"\U00010428", "\U00010400"},  // four bytes: Deseret
      {"\U0001E922", "\U0001E900"},  // the last block with a case: Adlam
      {"\u1E9E\u4E2D\u0661", "\u1E9E\u4E2D\u0661"},
      {"a\xFF"
       "b\xE2\x82",
       "A\xFF"
       "B\xE2\x82"},  // broken bytes stay as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toUpper(c.in), c.want);
  }
}

// Every character's upper case is itself upper case: no mapping leads to a character
// that maps again, and none turns one character into invalid text.
TEST(Unicode, UpperCaseIsStable) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string once;
    appendUpper(once, r);
    ASSERT_TRUE(validUTF8(once)) << std::hex << static_cast<int>(r);
    ASSERT_EQ(toUpper(once), once) << std::hex << static_cast<int>(r);
  }
  EXPECT_EQ(toUpper(utf8(0x10FFFF)), utf8(0x10FFFF));
}

}  // namespace
}  // namespace vintrel::base
