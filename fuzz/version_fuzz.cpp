// Version texts on any bytes. The input is up to three versions separated by NUL bytes.
// A version that parses prints (as numbers and label) as a version that parses the same;
// Newer is a strict order on the texts that parse and false on the others.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/release/version.h"

using namespace vintrel;

namespace {

std::string print(const release::semver& v) {
  std::string out =
      std::to_string(v.n[0]) + "." + std::to_string(v.n[1]) + "." + std::to_string(v.n[2]);
  if (!v.pre.empty()) out += "-" + v.pre;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> t = fuzz::split(fuzz::bytes(data, size), 3);
  t.resize(3);
  std::optional<release::semver> v[3];
  for (int i = 0; i < 3; ++i) {
    v[i] = release::parse(t[i]);
    if (!v[i]) continue;
    for (std::int64_t n : v[i]->n) fuzz::check(n >= 0, "a negative version number");
    std::string printed = print(*v[i]);
    fuzz::check(release::parse(printed) == v[i], "printed as " + printed + ", read differently");
    fuzz::check(release::parse("v" + printed) == v[i], "a leading v changes the version");
  }
  for (int i = 0; i < 3; ++i) {
    fuzz::check(!release::Newer(t[i], t[i]), "a version newer than itself");
    for (int j = 0; j < 3; ++j) {
      bool ij = release::Newer(t[i], t[j]);
      if (!v[i] || !v[j]) fuzz::check(!ij, "Newer on a text that is no version");
      if (ij) fuzz::check(!release::Newer(t[j], t[i]), "each newer than the other");
      // Versions that read the same compare the same.
      if (v[i] && v[j] && *v[i] == *v[j]) fuzz::check(!ij, "equal versions, one newer");
      for (int k = 0; k < 3; ++k) {
        if (ij && release::Newer(t[j], t[k])) {
          fuzz::check(release::Newer(t[i], t[k]), "Newer is not transitive");
        }
      }
    }
  }
  return 0;
}
