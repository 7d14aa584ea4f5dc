// The tables behind unicode.h, generated from the Unicode Character Database by
// scripts/gen-upper-table. Only unicode.cpp reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vintrel::base::unicode_table {

// The characters first, first + stride, ... up to last each map to themselves plus
// delta. Runs are sorted and do not overlap.
struct UpperRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};
extern const UpperRun kUpperRuns[];
extern const std::size_t kUpperRunCount;

// A character whose upper case is two or three characters (U+00DF to "SS"); `to` ends
// early with zeros. Sorted by `from`.
struct UpperSpecial {
  char32_t from;
  char32_t to[3];
};
extern const UpperSpecial kUpperSpecials[];
extern const std::size_t kUpperSpecialCount;

}  // namespace vintrel::base::unicode_table
