#include "internal/base/shortest.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace vintrel::base {
namespace {

std::string scientific(double v) {
  char buf[32];
  return std::string(buf, writeScientific(buf, v));
}

std::string fixed(double v) {
  char buf[48];
  return std::string(buf, writeFixed(buf, v));
}

TEST(Shortest, WrittenOut) {
  struct Case {
    double v;
    const char* scientific;
    const char* fixed;  // null: outside writeFixed's range
  } cases[] = {
      {0.0, "0e+00", "0"},
      {-0.0, "-0e+00", "-0"},
      {1.0, "1e+00", "1"},
      {0.1, "1e-01", "0.1"},
      {1.0 / 3.0, "3.333333333333333e-01", "0.3333333333333333"},
      {123.45, "1.2345e+02", "123.45"},
      {1500000.0, "1.5e+06", "1500000"},
      {-0.00009, "-9e-05", "-0.00009"},
      {5e-324, "5e-324", nullptr},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", nullptr},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308", nullptr},
      {9007199254740993.0, "9.007199254740992e+15", "9007199254740992"},
      {1e15, "1e+15", "1000000000000000"},
      {1e-24, "1e-24", "0.000000000000000000000001"},
      {0.3, "3e-01", "0.3"},
      {6.666666666666667e-08, "6.666666666666667e-08", "0.00000006666666666666667"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scientific);
    EXPECT_EQ(scientific(c.v), c.scientific);
    if (c.fixed) {
      EXPECT_EQ(fixed(c.v), c.fixed);
    }
  }
}

// The standard library's own shortest round-trip texts, over every kind of double: random
// bit patterns (all exponents), short decimals, integers, and neighbours of powers of ten,
// where the shortest digits change length.
TEST(Shortest, AsStdToCharsPrintsThem) {
  std::mt19937_64 rng(20261229);
  std::uint64_t checked = 0;
  auto check = [&](double v) {
    if (!std::isfinite(v)) return;
    char want[64];
    auto s = std::to_chars(want, want + sizeof want, v, std::chars_format::scientific);
    ASSERT_EQ(scientific(v), std::string(want, s.ptr)) << std::bit_cast<std::uint64_t>(v);
    if (int e = shortestDigits(v).exponent; e >= -24 && e <= 15) {
      auto f = std::to_chars(want, want + sizeof want, v, std::chars_format::fixed);
      ASSERT_EQ(fixed(v), std::string(want, f.ptr)) << std::bit_cast<std::uint64_t>(v);
    }
    ++checked;
  };
  for (int i = 0; i < 1000000; ++i) check(std::bit_cast<double>(rng()));
  std::uniform_int_distribution<std::int64_t> digits(0, 99999999);
  std::uniform_int_distribution<int> scale(-30, 30);
  for (int i = 0; i < 300000; ++i) {
    double v = static_cast<double>(digits(rng)) * std::pow(10.0, scale(rng));
    check(v);
    check(-v);
  }
  for (std::int64_t i = -20000; i <= 20000; ++i) check(static_cast<double>(i));
  for (int e = -320; e <= 308; ++e) {
    double p = std::pow(10.0, e);
    check(p);
    check(std::nextafter(p, 0.0));
    check(std::nextafter(p, INFINITY));
  }
  EXPECT_GT(checked, 1600000u);
}

}  // namespace
}  // namespace vintrel::base
