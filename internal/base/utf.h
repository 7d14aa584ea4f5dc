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

// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values past U+10FFFF).
void appendUTF8(std::string& out, char32_t r);

bool validUTF8(std::string_view s);

std::u16string utf8To16(std::string_view s);
std::string utf16To8(std::u16string_view s);

// wchar_t is UTF-16 on Windows; these are for the Win32 boundary.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

}  // namespace vintrel::base
