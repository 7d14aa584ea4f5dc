/*
 * Decodes text one character at a time and either drops white space or maps to upper case. Both
 * string functions share one decoding loop, which hands over the original bytes too, so invalid
 * input can be copied through. The mapping searches two sorted tables, first the one-to-several
 * exceptions, then the runs of regularly spaced characters.
 */
#include "internal/base/unicode.h"

#include <algorithm>
#include <span>

#include "internal/base/unicode_table.h"
#include "internal/base/utf.h"

namespace vintrel::base {
namespace {

using unicode_table::UpperRun;
using unicode_table::UpperSpecial;

std::span<const UpperRun> runs() {
  return {unicode_table::kUpperRuns, unicode_table::kUpperRunCount};
}
std::span<const UpperSpecial> specials() {
  return {unicode_table::kUpperSpecials, unicode_table::kUpperSpecialCount};
}

// Calls `fn` with each character of `s` and the bytes it was written with; a byte that
// is not valid UTF-8 comes alone, with `valid` false.
template <class Fn>
void eachRune(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    // The loop ends only if every decode reports a size of at least one, for invalid bytes too.
    Decoded d = decodeUTF8(s);
    fn(d, s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
}

}  // namespace

bool isSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

std::string removeSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachRune(s, [&](const Decoded& d, std::string_view bytes) {
    if (!(d.valid && isSpace(d.rune))) out += bytes;
  });
  return out;
}

void appendUpper(std::string& out, char32_t r) {
  auto sp = std::lower_bound(specials().begin(), specials().end(), r,
                             [](const UpperSpecial& e, char32_t c) { return e.from < c; });
  // lower_bound stops at the first entry not below `r`, which may belong to a later character,
  // hence the equality check.
  if (sp != specials().end() && sp->from == r) {
    for (char32_t c : sp->to) {
      if (c == 0) break;
      appendUTF8(out, c);
    }
    return;
  }
  // The last run that begins at or before r.
  auto run = std::upper_bound(runs().begin(), runs().end(), r,
                              [](char32_t c, const UpperRun& e) { return c < e.first; });
  if (run != runs().begin()) {
    --run;
    // Being inside a run is not enough. With first U+0101, stride 2 and delta -1, U+0103 is 2 away
    // and becomes U+0102, while U+0102 is 1 away and stays.
    if (r <= run->last && (r - run->first) % run->stride == 0) {
      appendUTF8(out, static_cast<char32_t>(static_cast<std::int32_t>(r) + run->delta));
      return;
    }
  }
  appendUTF8(out, r);
}

std::string toUpper(std::string_view s) {
  std::string out;
  // Only a first guess: upper case can be longer, as U+0390 grows from two bytes to six.
  out.reserve(s.size());
  eachRune(s, [&](const Decoded& d, std::string_view bytes) {
    if (d.valid) {
      appendUpper(out, d.rune);
    } else {
      out += bytes;
    }
  });
  return out;
}

}  // namespace vintrel::base
