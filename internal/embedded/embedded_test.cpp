#include "internal/embedded/embedded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vintrel::embedded {
namespace {

// The file the build put inside this program, or empty when it carries none.
constexpr const char* kExpected = VINTREL_EXPECTED_PAYLOAD;

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Embedded, TrayIsTheFileTheBuildCarries) {
  std::span<const std::byte> tray = Tray();
  if (std::string(kExpected).empty()) {
    EXPECT_TRUE(tray.empty()) << "a build without a payload carries " << tray.size() << " bytes";
    return;
  }
  std::vector<char> want = readFile(kExpected);
  ASSERT_FALSE(want.empty()) << "couldn't read " << kExpected;
  ASSERT_EQ(tray.size(), want.size());
  EXPECT_EQ(std::memcmp(tray.data(), want.data(), want.size()), 0);
  // Read back in place each time, not copied: the same bytes at the same address.
  EXPECT_EQ(Tray().data(), tray.data());
}

}  // namespace
}  // namespace vintrel::embedded
