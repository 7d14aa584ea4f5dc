// libgcrypt reaches user32 only through its entropy gatherer, and binds it on first use:
// a program that never asks for random bytes never loads user32, and one that does
// still gets them.
#include <gtest/gtest.h>
#include <windows.h>

#include <gcrypt.h>

#include <algorithm>
#include <array>

TEST(GcryptUser32, LoadedOnlyWhenRandomBytesAreAsked) {
  ASSERT_NE(gcry_check_version(nullptr), nullptr);
  std::array<unsigned char, 20> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), "abc", 3);
  EXPECT_EQ(digest[0], 0xa9);
  EXPECT_EQ(::GetModuleHandleW(L"user32.dll"), nullptr) << "user32 was loaded without need";

  std::array<unsigned char, 32> bytes{};
  gcry_randomize(bytes.data(), bytes.size(), GCRY_STRONG_RANDOM);
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }));
  EXPECT_NE(::GetModuleHandleW(L"user32.dll"), nullptr);
}
