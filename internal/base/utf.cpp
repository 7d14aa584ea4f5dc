/*
 * Converts text between UTF-8, UTF-16 and wchar_t, replacing what is malformed rather than
 * failing. The decoding loops peel one character off the front of a view with decodeUTF8 and drop
 * the size it reports, which is at least 1 for non-empty input, so they end. Encoding goes through
 * appendUTF8, which widen and narrow reach directly or by way of UTF-16, depending on the width of
 * wchar_t.
 */
#include "internal/base/utf.h"

namespace vintrel::base {

Decoded decodeUTF8(std::string_view s) {
  constexpr Decoded bad{U'\uFFFD', 1, false};
  if (s.empty()) return {U'\uFFFD', 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t r, min;
  // C0 and C1 could only start overlong forms, and leads above F4 only values past U+10FFFF, so
  // they fall through to bad along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone can't exclude these: E0 9F BF yields 0x7FF, below the three-byte minimum
  // of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n, true};
}

void appendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    Decoded d = decodeUTF8(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::u16string utf8To16(std::string_view s) {
  std::u16string out;
  // Enough for any input, since no byte produces more than one UTF-16 unit.
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = decodeUTF8(s);
    s.remove_prefix(d.size);
    if (d.rune < 0x10000) {
      out += static_cast<char16_t>(d.rune);
    } else {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200, giving D83D DE00.
      char32_t v = d.rune - 0x10000;
      out += static_cast<char16_t>(0xD800 | (v >> 10));
      out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
    }
  }
  return out;
}

std::string utf16To8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    appendUTF8(out, c);  // a lone surrogate becomes U+FFFD here
  }
  return out;
}

std::wstring widen(std::string_view s) {
  std::wstring out;
  if constexpr (sizeof(wchar_t) == 2) {
    std::u16string u = utf8To16(s);
    out.assign(u.begin(), u.end());
  } else {
    while (!s.empty()) {
      Decoded d = decodeUTF8(s);
      s.remove_prefix(d.size);
      out += static_cast<wchar_t>(d.rune);
    }
  }
  return out;
}

std::string narrow(std::wstring_view s) {
  if constexpr (sizeof(wchar_t) == 2) {
    return utf16To8(std::u16string(s.begin(), s.end()));
  } else {
    std::string out;
    for (wchar_t c : s) appendUTF8(out, static_cast<char32_t>(c));
    return out;
  }
}

}  // namespace vintrel::base
