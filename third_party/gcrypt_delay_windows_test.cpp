// libgcrypt reaches user32 only through its entropy gatherer, whose user32 functions are
// bound on first use: a program that hashes never loads user32, and a first call of one
// of those functions still finds it.
#include <gtest/gtest.h>
#include <windows.h>

#include <gcrypt.h>

#include <array>

TEST(GcryptUser32, LoadedOnlyWhenFirstCalled) {
  ASSERT_NE(gcry_check_version(nullptr), nullptr);
  std::array<unsigned char, 20> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), "abc", 3);
  EXPECT_EQ(digest[0], 0xa9);
  EXPECT_EQ(::GetModuleHandleW(L"user32.dll"), nullptr) << "user32 was loaded without need";

  // One of the functions the gatherer calls, through the same late binding. (Asking
  // libgcrypt itself for random bytes starts its slow entropy poll, which under Wine on a
  // busy machine can take minutes.)
  POINT p{};
  ::GetCursorPos(&p);
  EXPECT_NE(::GetModuleHandleW(L"user32.dll"), nullptr);
}
