/*
 * Checks the UTF conversions with tables of cases placed on both sides of each encoding boundary.
 * Single-character decoding comes first, then round trips of valid text, then the replacement of
 * malformed UTF-8 and UTF-16, and last the encoder on its own. Each loop names its case through
 * SCOPED_TRACE, so a failure shows which row it came from.
 */
#include "internal/base/utf.h"

#include <gtest/gtest.h>

namespace vintrel::base {
namespace {

constexpr char32_t kBad = 0xFFFD;

TEST(UTF, DecodesOneCharacter) {
  struct Case {
    const char* name;
    std::string in;
    Decoded want;
  };
  // Every invalid row expects size 1, even when several bytes looked plausible, because the caller
  // must resume at the very next byte. The overlong rows sit just under the smallest value of
  // their length: F0 8F BF BF would decode to 0xFFFF, below 0x10000.
  const Case cases[] = {
      {"empty", "", {kBad, 0, false}},
      {"ASCII", "Ax", {'A', 1, true}},
      {"NUL", std::string(1, '\0'), {0, 1, true}},
      {"DEL", "\x7f", {0x7F, 1, true}},
      {"smallest 2-byte", "\xc2\x80", {0x80, 2, true}},
      {"2-byte", "\xc3\xa9x", {0xE9, 2, true}},
      {"largest 2-byte", "\xdf\xbf", {0x7FF, 2, true}},
      {"smallest 3-byte", "\xe0\xa0\x80", {0x800, 3, true}},
      {"3-byte", "\xe2\x82\xac", {0x20AC, 3, true}},
      {"before the surrogates", "\xed\x9f\xbf", {0xD7FF, 3, true}},
      {"after the surrogates", "\xee\x80\x80", {0xE000, 3, true}},
      {"U+FFFF", "\xef\xbf\xbf", {0xFFFF, 3, true}},
      {"smallest 4-byte", "\xf0\x90\x80\x80", {0x10000, 4, true}},
      {"4-byte", "\xf0\x9f\x98\x80", {0x1F600, 4, true}},
      {"largest", "\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}},
      {"lone continuation", "\x80", {kBad, 1, false}},
      {"lone last continuation", "\xbf", {kBad, 1, false}},
      {"lead without continuation", "\xc3x", {kBad, 1, false}},
      {"bad second byte", "\xe2\x28\xa1", {kBad, 1, false}},
      {"bad third byte", "\xe2\x82\x28", {kBad, 1, false}},
      {"truncated 2-byte", "\xc3", {kBad, 1, false}},
      {"truncated 3-byte", "\xe2\x82", {kBad, 1, false}},
      {"truncated 4-byte", "\xf0\x9f\x98", {kBad, 1, false}},
      {"overlong 2-byte NUL", "\xc0\x80", {kBad, 1, false}},
      {"overlong 2-byte", "\xc1\xbf", {kBad, 1, false}},
      {"overlong 3-byte", "\xe0\x9f\xbf", {kBad, 1, false}},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", {kBad, 1, false}},
      {"high surrogate", "\xed\xa0\x80", {kBad, 1, false}},
      {"low surrogate", "\xed\xbf\xbf", {kBad, 1, false}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {kBad, 1, false}},
      {"lead F5", "\xf5\x80\x80\x80", {kBad, 1, false}},
      {"byte FE", "\xfe", {kBad, 1, false}},
      {"byte FF", "\xff", {kBad, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decodeUTF8(c.in);
    EXPECT_EQ(static_cast<std::uint32_t>(d.rune), static_cast<std::uint32_t>(c.want.rune));
    EXPECT_EQ(d.size, c.want.size);
    EXPECT_EQ(d.valid, c.want.valid);
    // Empty input is the exception: decodeUTF8 has no character to return and says not valid,
    // while validUTF8 accepts it because its loop never runs. For the other rows both agree, since
    // whatever follows a valid first character here is plain ASCII.
    EXPECT_EQ(validUTF8(c.in), c.want.valid || c.in.empty());
  }
}

TEST(UTF, ConvertsValidTextBothWays) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // The row with a NUL passes its length explicitly; built from the bare literal, the string would
  // stop after the first letter. The surrogate rows are spelled as units, so the expected split is
  // visible: U+10FFFF less 0x10000 is 0xFFFFF, giving DBFF DFFF.
  const Case cases[] = {
      {"empty", "", u""},
      {"ASCII with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"2 and 3 bytes", "é€", u"é€"},
      {"edges of 16 bits", "\u07ff\u0800\uffff", u"\u07ff\u0800\uffff"},
      {"first above 16 bits", "\U00010000", {0xD800, 0xDC00}},
      {"emoji", "a😀b", {'a', 0xD83D, 0xDE00, 'b'}},
      {"last code point", "\U0010FFFF", {0xDBFF, 0xDFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8To16(c.utf8), c.utf16);
    EXPECT_EQ(utf16To8(c.utf16), c.utf8);
    // Goes through wchar_t, so it exercises whichever branch of widen and narrow matches the
    // platform's width.
    EXPECT_EQ(narrow(widen(c.utf8)), c.utf8);
  }
}

TEST(UTF, InvalidUTF8BecomesOneReplacementPerByte) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string want;
  };
  // The literal ending in 98 is split before the A because a hex escape takes every hex digit that
  // follows it. In that row the decoder rejects F0 on meeting A, then 9F and 98 as bad leads, and
  // A itself survives.
  const Case cases[] = {
      {"bad byte", "a\xffz", u"a\uFFFDz"},
      {"truncated", "\xe2\x82", u"\uFFFD\uFFFD"},
      {"truncated then valid",
       "\xf0\x9f\x98"
       "A",
       u"\uFFFD\uFFFD\uFFFDA"},
      {"overlong", "\xc0\xaf", u"\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8To16(c.in), c.want);
  }
}

TEST(UTF, InvalidUTF16BecomesReplacement) {
  const std::string bad = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::u16string in;
    std::string want;
  };
  // In the last row the first D83D is followed by another high surrogate, so it is replaced alone
  // and the loop moves on by one unit, leaving the second free to pair with DE00.
  const Case cases[] = {
      {"lone high", {0xD83D}, bad},
      {"high then ASCII", {0xD83D, 'x'}, bad + "x"},
      {"lone low", {0xDE00, 'x'}, bad + "x"},
      {"reversed pair", {0xDE00, 0xD83D}, bad + bad},
      {"high before a pair", {0xD83D, 0xD83D, 0xDE00}, bad + "😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16To8(c.in), c.want);
  }
}

TEST(UTF, AppendsEveryLength) {
  struct Case {
    char32_t r;
    std::string want;
  };
  // The first seven rows are the edges where the encoded length changes, plus the largest code
  // point; the last three can't be encoded and yield the bytes of U+FFFD.
  const Case cases[] = {
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    // Starting from a non-empty string shows that existing contents are kept.
    std::string out = "x";
    appendUTF8(out, c.r);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace vintrel::base
