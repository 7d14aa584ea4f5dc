#include "internal/tray/told.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace vintrel::tray {
namespace {

// A key of this test's own under HKEY_CURRENT_USER, deleted before and after.
class ToldKey : public ::testing::Test {
 protected:
  ToldKey() : key(L"Software\\VintrelAgentToldTest-" + std::to_wstring(::GetCurrentProcessId())) {
    drop();
  }
  ~ToldKey() override { drop(); }
  void drop() { ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str()); }

  void setRaw(DWORD type, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        ::RegSetValueExW(k, L"NotifiedVersion", 0, type, static_cast<const BYTE*>(data), bytes),
        ERROR_SUCCESS);
    ::RegCloseKey(k);
  }

  std::wstring key;
};

TEST_F(ToldKey, NothingKeptGivesEmptyText) { EXPECT_EQ(toldAboutAt(key), ""); }

TEST_F(ToldKey, KeepsTheLastVersionToldAbout) {
  // Each one replaces the one before; the key is made on the first.
  for (const char* v : {"0.4.0", "0.10.0-rc.1", "1.0.0-\xc3\xa9t\xc3\xa9", ""}) {
    SCOPED_TRACE(v);
    rememberToldAt(key, v);
    EXPECT_EQ(toldAboutAt(key), v);
  }
}

TEST_F(ToldKey, ValuesItDidNotWriteReadAsNone) {
  const DWORD number = 4;
  setRaw(REG_DWORD, &number, sizeof number);
  EXPECT_EQ(toldAboutAt(key), "");
  // A text without its terminating zero still reads as the text.
  const wchar_t text[] = {L'0', L'.', L'4', L'.', L'0'};
  setRaw(REG_SZ, text, sizeof text);
  EXPECT_EQ(toldAboutAt(key), "0.4.0");
  // One far longer than any version is no version of ours.
  const std::wstring huge(4000, L'9');
  setRaw(REG_SZ, huge.c_str(), static_cast<DWORD>((huge.size() + 1) * sizeof(wchar_t)));
  EXPECT_EQ(toldAboutAt(key), "");
}

}  // namespace
}  // namespace vintrel::tray
