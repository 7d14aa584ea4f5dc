#include "internal/base/shortest.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// Dragonbox alone, from the header-only fmt: nothing of fmt's formatting is used.
#include <fmt/format.h>

namespace vintrel::base {

ShortestDigits shortestDigits(double v) {
  ShortestDigits d{};
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits[0] = '0';
    d.count = 1;
    d.exponent = 0;
    return d;
  }
  auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  std::uint64_t sig = dec.significand;
  int exp10 = dec.exponent;
  while (sig % 10 == 0) {
    sig /= 10;
    ++exp10;
  }
  char rev[20];
  int n = 0;
  while (sig != 0) {
    rev[n++] = static_cast<char>('0' + sig % 10);
    sig /= 10;
  }
  for (int i = 0; i < n; ++i) d.digits[i] = rev[n - 1 - i];
  d.count = n;
  d.exponent = exp10 + n - 1;
  return d;
}

std::size_t writeScientific(char* out, double v) {
  ShortestDigits d = shortestDigits(v);
  char* p = out;
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    p += d.count - 1;
  }
  *p++ = 'e';
  int e = d.exponent;
  *p++ = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  // Two digits at least, as printf's %e.
  if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
  *p++ = static_cast<char>('0' + e / 10 % 10);
  *p++ = static_cast<char>('0' + e % 10);
  return static_cast<std::size_t>(p - out);
}

std::size_t writeFixed(char* out, double v) {
  ShortestDigits d = shortestDigits(v);
  char* p = out;
  if (d.negative) *p++ = '-';
  auto put = [&](const char* s, int n) {
    std::memcpy(p, s, static_cast<std::size_t>(n));
    p += n;
  };
  auto zeros = [&](int n) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  };
  if (d.exponent < 0) {
    put("0.", 2);
    zeros(-d.exponent - 1);
    put(d.digits, d.count);
  } else if (d.exponent + 1 >= d.count) {
    put(d.digits, d.count);
    zeros(d.exponent + 1 - d.count);
  } else {
    put(d.digits, d.exponent + 1);
    *p++ = '.';
    put(d.digits + d.exponent + 1, d.count - d.exponent - 1);
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace vintrel::base
