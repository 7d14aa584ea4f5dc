#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace vintrel::base {
namespace {

TEST(Quote, EscapesWhatCannotBeSeen) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw strings hold the wanted text as quote emits it: R"("\n")" is a backslash and an n between
  // quotes, not a line end. The row with NUL gives its length, 5, since a plain literal would end
  // at the first zero byte.
  const Case cases[] = {
      {"Run", R"("Run")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"", R"("")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's a space", R"("it's a space")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // C1 controls, format characters, spaces other than U+0020, separators.
      {"\u0080\u009f", R"("\u0080\u009f")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u200b\u200f\u202a\u202e\u2060\u2064\ufeff",
       R"("\u200b\u200f\u202a\u202e\u2060\u2064\ufeff")"},
      {"\u2000\u200a\u202f\u3000", R"("\u2000\u200a\u202f\u3000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      // Private use and noncharacters, in the basic plane and above it.
      {"\ue000\uf8ff", R"("\ue000\uf8ff")"},
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\U000E0001\U0010FFFD", R"("\U000e0001\U0010fffd")"},
      {"\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      // Printable characters stay as they are, whatever their length.
      {"é 日本 ✓ ₂ a\u0300 😀 \U00020000", "\"é 日本 ✓ ₂ a\u0300 😀 \U00020000\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      // Every byte of invalid UTF-8 on its own.
      {"a\xffz", R"("a\xffz")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Quote, PrintableBoundaries) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Neighbours catch a limit that is off by one. For 0x2010 the search lands on the range from
  // 0x2000 to 0x200F, and being past its last value makes it printable; 0x10000 passes because
  // only the last two code points of a plane are noncharacters.
  const Case cases[] = {
      {0x1F, false},     {0x20, true},      {0x7E, true},      {0x7F, false},   {0x9F, false},
      {0xA0, false},     {0xA1, true},      {0xAC, true},      {0xAD, false},   {0xAE, true},
      {0x1FFF, true},    {0x2000, false},   {0x2010, true},    {0x2027, true},  {0x2030, true},
      {0x2FFF, true},    {0x3000, false},   {0x3001, true},    {0xD7FF, true},  {0xD800, false},
      {0xDFFF, false},   {0xF8FF, false},   {0xF900, true},    {0xFDCF, true},  {0xFDD0, false},
      {0xFDEF, false},   {0xFDF0, true},    {0xFFFD, true},    {0xFFFE, false}, {0x10000, true},
      {0x10FFFD, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const Case& c : cases) {
    // Traced as a decimal number: 0x2010 shows as 8208.
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(printable(c.r), c.want);
  }
}

// Outside text in a console line: what a terminal acts on is escaped, the rest (quotes,
// backslashes, non-breaking spaces of a localised message) stays as it is.
TEST(EscapeControls, OnlyWhatATerminalActsOn) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain \"text\" \\ stays", "plain \"text\" \\ stays"},
      {"\x1b[2J", "\\x1b[2J"},
      {"line\nbreak\r", "line\\nbreak\\r"},
      {"tab\there", "tab\\there"},
      {"del\x7f", "del\\x7f"},
      {"c1 \u0085 \u009b", "c1 \\u0085 \\u009b"},
      {"separators \u2028\u2029", "separators \\u2028\\u2029"},
      {"reordered \u202e\u2066", "reordered \\u202e\\u2066"},
      {"no-break\u00a0space \u2026", "no-break\u00a0space \u2026"},
      {"bad \xff byte", "bad \\xff byte"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeControls(c.in), c.want);
  }
}

TEST(Quote, MessageValues) {
  struct Case {
    std::string in, want;
  };
  // Hex digits come out in lower case however the input was spelled, and 0xC3 with no byte after
  // it is escaped alone.
  const Case cases[] = {
      {"", R"("")"},
      {"HELP", R"("HELP")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"grüße 日本 😀", "\"grüße 日本 😀\""},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\u0085\u00A0\u00AD", R"("\u0085\u00a0\u00ad")"},
      {"\u2028\u200B\uFEFF\uE000", R"("\u2028\u200b\ufeff\ue000")"},
      {"\U000F0000\U0001FFFF", R"("\U000f0000\U0001ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace vintrel::base
