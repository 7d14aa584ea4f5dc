// UTF-8 inside the program, UTF-16 at the Windows boundary. Invalid input never
// fails: each byte (or unpaired surrogate) that does not form a character becomes
// U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel::base {

// One step of UTF-8 decoding: the character at the start of `s` and its length in
// bytes. A byte that does not begin a valid sequence (bad lead, truncated, overlong,
// surrogate, above U+10FFFF) decodes as one byte with `valid` false.
struct Decoded {
  char32_t rune;  // U+FFFD when not valid
  std::size_t size;
  bool valid;
};
Decoded decodeUTF8(std::string_view s);

// The length of the well-formed UTF-8 sequence of two to four bytes at `p`, with `left`
// bytes from `p` on, or 0 when none starts there (ASCII, bad lead, truncated, overlong,
// surrogate, above U+10FFFF): decodeUTF8's verdict without the character, for the
// loops that only need to step over text.
inline std::size_t sequenceSize(const unsigned char* p, std::size_t left) {
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  unsigned char c = p[0];
  if (c >= 0xF0 && c <= 0xF4) {  // first: the longest characters cost the most per unit
    if (left < 4 || !continuation(p[2]) || !continuation(p[3])) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(p[2])) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  return 0;
}

// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values past U+10FFFF).
void appendUTF8(std::string& out, char32_t r);

bool validUTF8(std::string_view s);

std::u16string utf8To16(std::string_view s);
std::string utf16To8(std::u16string_view s);

// wchar_t is UTF-16 on Windows; these are for the Win32 boundary.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

}  // namespace vintrel::base
