/*
 * Upper-cases UTF-8 text one code point at a time and converts the result to UTF-16 at the end.
 */
#include <locale.h>
#include <wctype.h>

#include "internal/base/utf.h"
#include "internal/config/sid.h"

namespace vintrel::config {

namespace {

// The C.UTF-8 locale carries Unicode's case tables whatever the process's own locale.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t upper(char32_t r) {
  if (r >= U'a' && r <= U'z') return r - U'a' + U'A';
  if (r < 0x80) return r;
  locale_t loc = unicodeLocale();
  // Without the locale only ASCII letters are mapped; other characters pass through unchanged.
  if (loc == locale_t{}) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

}  // namespace

std::u16string upperCase(std::string_view s) {
  std::string up;
  up.reserve(s.size());
  while (!s.empty()) {
    base::Decoded d = base::decodeUTF8(s);
    base::appendUTF8(up, upper(d.rune));
    // Decoding must consume at least one byte even for bad input, or this loop would not end.
    s.remove_prefix(d.size);
  }
  return base::utf8To16(up);
}

}  // namespace vintrel::config
