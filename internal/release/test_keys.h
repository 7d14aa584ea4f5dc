// For the package's tests: the test key (both halves, as the build reads them from
// testdata/) and signatures made with it, as sign-release makes them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/release/base64.h"
#include "internal/release/key.h"
#include "internal/release/signing/signing.h"

namespace vintrel::release::testing {

inline signing::Seed testSeed() {
  auto bytes = decodeBase64(VINTREL_TEST_KEY_PRIVATE);
  signing::Seed s{};
  if (bytes && bytes->size() == s.size()) std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

inline Key testKey() { return keyOrStop(VINTREL_TEST_KEY_PUBLIC); }

// The raw 64-byte signature of `message` by `seed`.
inline std::string signWith(const signing::Seed& seed, std::string_view message) {
  auto sig = signing::sign(seed, message);
  EXPECT_TRUE(sig) << sig.error().text();
  return sig ? std::string(reinterpret_cast<const char*>(sig->data()), sig->size()) : "";
}

inline std::string signTest(std::string_view message) { return signWith(testSeed(), message); }

inline std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace vintrel::release::testing
