// The shortest decimal digits that read back as the same double (fmt's Dragonbox), and
// the two layouts of them the program prints: the standard library's std::to_chars for
// doubles brings 170 KB of tables for the same answer.
#pragma once

#include <cstddef>

namespace vintrel::base {

struct ShortestDigits {
  char digits[17];  // at most 17 significant digits, no trailing zeros; "0" for zero
  int count;        // how many of `digits` are used
  int exponent;     // the value is 0.d1d2... times 10^(exponent + 1): d1.d2... times 10^exponent
  bool negative;    // the sign bit, also for -0
};

// The shortest digits of a finite `v`.
ShortestDigits shortestDigits(double v);

// For a finite `v`, the text std::to_chars(out, end, v, std::chars_format::scientific)
// writes ("1.5e+06", "-1e-300"); at most 24 bytes. Returns the length.
std::size_t writeScientific(char* out, double v);

// For a finite `v` whose exponent (shortestDigits) is within -24 to 15, the text
// std::to_chars(out, end, v, std::chars_format::fixed) writes ("0.0001", "1500000");
// at most 48 bytes. Returns the length. (From 10^16 on, to_chars gives a large integer's
// exact digits where they are as short: 2^60 as 1152921504606846976, here
// 1152921504606847000.)
std::size_t writeFixed(char* out, double v);

}  // namespace vintrel::base
