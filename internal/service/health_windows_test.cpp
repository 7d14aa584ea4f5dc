/*
 * Runs the health functions against the real registry, on a key that belongs to this process, so
 * the service's own value stays untouched. The fixture deletes the key around each test and can
 * read or write the value directly, past the encoder and decoder. One test follows a record from a
 * missing key through creation to the stored text; the other stores texts that must not decode.
 * The process needs the right to create keys under HKEY_LOCAL_MACHINE.
 */
#include "internal/service/health_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/service/health.h"

namespace vintrel::service {
namespace {

// A key of this test's own under HKEY_LOCAL_MACHINE\SOFTWARE, deleted before and after.
class HealthKey : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time on separate keys.
  HealthKey()
      : key(L"SOFTWARE\\VintrelAgentHealthTest-" + std::to_wstring(::GetCurrentProcessId())) {
    drop();
  }
  ~HealthKey() override { drop(); }
  // The result is ignored, as the key is often not there yet.
  void drop() { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0); }

  // The value's type and its text, as another reader sees it.
  std::pair<DWORD, std::wstring> raw() {
    DWORD type = 0, bytes = 0;
    // With no buffer, this call only asks for the type and the size; a missing value comes back as
    // type 0 and an empty text.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Health", RRF_RT_ANY | RRF_NOEXPAND, &type,
                       nullptr, &bytes) != ERROR_SUCCESS) {
      return {0, L""};
    }
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Health", RRF_RT_ANY | RRF_NOEXPAND, &type,
                   text.data(), &bytes);
    // The size includes the terminating zero, which would make the comparison with the expected
    // text fail.
    if (auto zero = text.find(L'\0'); zero != std::wstring::npos) text.resize(zero);
    return {type, text};
  }
  // Makes the key itself when needed, so a test can store any text without makeHealthKeyAt or
  // publishHealthAt.
  void setRaw(const std::wstring& text) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(k, L"Health", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }

  std::wstring key;
};

TEST_F(HealthKey, PublishedWholeAndReadBack) {
  report::Health h;
  h.acceptedAt = "2026-12-29T14:02:26Z";
  h.intervalSeconds = 10;
  h.trouble = "Can't reach the dashboard at https://d\u00e9.example.com: timed out";
  EXPECT_FALSE(publishHealthAt(key, h)) << "the service may not make the key itself";
  EXPECT_EQ(readHealthAt(key), std::nullopt);

  ASSERT_TRUE(makeHealthKeyAt(key, healthSDDL()));
  // The second call finds the key in place and so takes the branch that sets the list on an
  // existing key.
  ASSERT_TRUE(makeHealthKeyAt(key, healthSDDL())) << "made again, it is given its list again";
  ASSERT_TRUE(publishHealthAt(key, h));
  EXPECT_EQ(readHealthAt(key), h);
  auto [type, text] = raw();
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(text,
            L"{\"startedAt\":null,\"acceptedAt\":\"2026-12-29T14:02:26Z\",\"intervalSeconds\":10,"
            L"\"trouble\":\"Can't reach the dashboard at https://d\u00e9.example.com: timed out\","
            L"\"troubleSince\":null,\"troubleStatus\":null,\"startError\":null}");
}

TEST_F(HealthKey, WhatIsntTheServicesReadsAsNone) {
  // Broken JSON, an array, a field of the wrong type, and a text too long to be read: 100000 units
  // and the zero take 200002 bytes, over the reader's limit of 65536.
  for (const std::wstring& text : {std::wstring(L"{"), std::wstring(L"[1]"),
                                   std::wstring(L"{\"trouble\":1}"), std::wstring(100000, L'x')}) {
    SCOPED_TRACE(text.size());
    setRaw(text);
    EXPECT_EQ(readHealthAt(key), std::nullopt);
  }
}

}  // namespace
}  // namespace vintrel::service
