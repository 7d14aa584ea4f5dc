#include "internal/base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/base/utf.h"

namespace vintrel::base {
namespace {

struct Range {
  char32_t first, last;
};

// Code points that are not shown as themselves, sorted. Noncharacters at the end of
// every plane (U+xFFFE, U+xFFFF) are tested apart.
constexpr Range kHidden[] = {
    {0x0000, 0x001F},      // C0 controls
    {0x007F, 0x009F},      // DEL and C1 controls
    {0x00A0, 0x00A0},      // no-break space
    {0x00AD, 0x00AD},      // soft hyphen
    {0x0600, 0x0605},      // Arabic number signs
    {0x061C, 0x061C},      // Arabic letter mark
    {0x06DD, 0x06DD},      // Arabic end of ayah
    {0x070F, 0x070F},      // Syriac abbreviation mark
    {0x0890, 0x0891},      // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},      // Arabic disputed end of ayah
    {0x1680, 0x1680},      // Ogham space mark
    {0x180E, 0x180E},      // Mongolian vowel separator
    {0x2000, 0x200F},      // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},      // line and paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},      // medium math space, word joiner, invisible operators, isolates
    {0x3000, 0x3000},      // ideographic space
    {0xD800, 0xDFFF},      // surrogates
    {0xE000, 0xF8FF},      // private use
    {0xFDD0, 0xFDEF},      // noncharacters
    {0xFEFF, 0xFEFF},      // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},      // interlinear annotation
    {0x110BD, 0x110BD},    // Kaithi number sign
    {0x110CD, 0x110CD},    // Kaithi number sign above
    {0x13430, 0x1343F},    // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},    // shorthand format controls
    {0x1D173, 0x1D17A},    // musical symbol format controls
    {0xE0001, 0xE0001},    // language tag
    {0xE0020, 0xE007F},    // tag characters
    {0xF0000, 0xFFFFD},    // supplementary private use area A
    {0x100000, 0x10FFFD},  // supplementary private use area B
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool printable(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r > 0x10FFFF || (r & 0xFFFE) == 0xFFFE) return false;
  auto it = std::upper_bound(std::begin(kHidden), std::end(kHidden), r,
                             [](char32_t v, const Range& g) { return v < g.first; });
  return it == std::begin(kHidden) || r > std::prev(it)->last;
}

namespace {

// What a terminal acts on instead of showing: controls, line and paragraph separators,
// and the marks that reorder text.
bool terminalControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// quote's escapes without the quotes: `all` escapes every character quote would, else
// only terminal controls and bytes that are no UTF-8 (and no quote or backslash).
std::string escaped(std::string_view s, bool all) {
  std::string out;
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    Decoded d = decodeUTF8(s);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (all && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (all ? printable(r) : !terminalControl(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) { return '"' + escaped(s, true) + '"'; }

std::string escapeControls(std::string_view s) { return escaped(s, false); }

}  // namespace vintrel::base
