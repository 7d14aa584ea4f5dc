// What the fuzz targets share: failing loudly, and cutting one input into several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::fuzz {

// Prints what does not hold and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& problem) {
  std::fprintf(stderr, "fuzz check failed: %s\n", problem.c_str());
  std::abort();
}
inline void check(bool holds, const std::string& problem) {
  if (!holds) fail(problem);
}
inline void failAll(const std::vector<std::string>& problems) {
  if (problems.empty()) return;
  std::string all;
  for (const std::string& p : problems) all += "\n  " + p;
  fail(all);
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte: the targets that take several texts (arguments,
// answers) read them this way, so seeds stay readable. At most `max` parts; the last
// one keeps the rest.
inline std::vector<std::string_view> split(std::string_view in, std::size_t max = 64) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    std::size_t at = in.find('\0');
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  return out;
}

}  // namespace vintrel::fuzz
