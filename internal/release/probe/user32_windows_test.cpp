// Checking a release's signature, libsodium's start included, loads no user32: the agent
// has no window, and under Wine user32 doubles the time to start.
#include <gtest/gtest.h>
#include <windows.h>

#include "internal/release/release.h"

namespace vintrel::release {
namespace {

TEST(ReleaseUser32, CheckingASignatureLoadsNoUser32) {
  ASSERT_EQ(::GetModuleHandleW(L"user32.dll"), nullptr) << "loaded before the check";
  // RFC 8032, section 7.1, test 2: one byte, 0x72.
  auto key = keyFromText("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
  ASSERT_TRUE(key);
  const unsigned char sig[64] = {0x92, 0xa0, 0x09, 0xa9, 0xf0, 0xd4, 0xca, 0xb8, 0x72, 0x0e, 0x82,
                                 0x0b, 0x5f, 0x64, 0x25, 0x40, 0xa2, 0xb2, 0x7b, 0x54, 0x16, 0x50,
                                 0x3f, 0x8f, 0xb3, 0x76, 0x22, 0x23, 0xeb, 0xdb, 0x69, 0xda, 0x08,
                                 0x5a, 0xc1, 0xe4, 0x3e, 0x15, 0x99, 0x6e, 0x45, 0x8f, 0x36, 0x13,
                                 0xd0, 0xf1, 0x1d, 0x8c, 0x38, 0x7b, 0x2e, 0xae, 0xb4, 0x30, 0x2a,
                                 0xee, 0xb0, 0x0d, 0x29, 0x16, 0x12, 0xbb, 0x0c, 0x00};
  std::string_view signature(reinterpret_cast<const char*>(sig), sizeof sig);
  EXPECT_TRUE(verifyEd25519(*key, "\x72", signature));
  EXPECT_FALSE(verifyEd25519(*key, "\x73", signature));
  EXPECT_EQ(PublicKey().size(), 32u);
  EXPECT_EQ(::GetModuleHandleW(L"user32.dll"), nullptr) << "checking a signature loaded user32";
}

}  // namespace
}  // namespace vintrel::release
