/*
 * Trimming and cutting work on views into the caller's bytes and copy nothing, so their results
 * live only as long as that text. Lowercasing and joining build new strings. Both ASCII case
 * functions go through one per-byte helper, so they agree on what a letter is.
 */
#include "internal/base/strings.h"

#include <array>
#include <cstdint>

#include "internal/base/utf.h"

namespace vintrel::base {
namespace {

// The UTF-8 forms of the white space that trimSpace drops.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Bytes of multi-byte UTF-8 characters fall outside A-Z whether char is signed or not, so they
// pass unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    // Whole encoded forms are compared, so a stray continuation byte such as "\xA0" matches
    // nothing and stays.
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        more = true;
        break;
      }
    }
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::string_view sp : kSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        more = true;
        break;
      }
    }
  }
  return s;
}

std::string_view trimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle it; the loop also relies on this to
  // index `b`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// substr clamps `n` to the length, and starting at 0 it cannot throw.
std::string_view cutBytes(std::string_view s, std::size_t n) { return s.substr(0, n); }

}  // namespace vintrel::base
