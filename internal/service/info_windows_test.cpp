#include "internal/service/info_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/utf.h"

namespace vintrel::service {
namespace {

// A key of this test's own under HKEY_LOCAL_MACHINE\SOFTWARE, deleted before and after.
class InfoKey : public ::testing::Test {
 protected:
  InfoKey() : key(L"SOFTWARE\\VintrelAgentTest-" + std::to_wstring(::GetCurrentProcessId())) {
    drop();
  }
  ~InfoKey() override { drop(); }

  void drop() { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY, 0); }

  // The names and types of the values the key holds, in the native view.
  std::set<std::pair<std::wstring, DWORD>> values() {
    std::set<std::pair<std::wstring, DWORD>> out;
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) !=
        ERROR_SUCCESS) {
      return out;
    }
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD n = 256, type = 0;
      if (::RegEnumValueW(k, i, name, &n, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) {
        break;
      }
      out.emplace(std::wstring(name, n), type);
    }
    ::RegCloseKey(k);
    return out;
  }

  void setRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }

  std::wstring key;
};

TEST_F(InfoKey, WrittenAndReadBack) {
  EXPECT_EQ(readInfoAt(key), Info{}) << "no key: both empty";

  ASSERT_TRUE(saveInfoAt(key, "https://dash.example.com", "Atelier \u00B7 Zo\u00EB"));
  EXPECT_EQ(readInfoAt(key), (Info{"https://dash.example.com", "Atelier \u00B7 Zo\u00EB"}));
  // Two text values and nothing else: the token has no place here.
  EXPECT_EQ(values(),
            (std::set<std::pair<std::wstring, DWORD>>{{L"Dashboard", REG_SZ}, {L"Name", REG_SZ}}));

  // Pairing again with another dashboard replaces both.
  ASSERT_TRUE(saveInfoAt(key, "http://127.0.0.1:8787", ""));
  EXPECT_EQ(readInfoAt(key), (Info{"http://127.0.0.1:8787", ""}));

  drop();
  EXPECT_EQ(readInfoAt(key), Info{}) << "deleted while a reader runs";
}

TEST_F(InfoKey, WhatCantBeReadIsEmpty) {
  const std::wstring dash = L"https://dash.example.com";
  setRaw(L"Dashboard", REG_SZ, dash.c_str(), static_cast<DWORD>((dash.size() + 1) * 2));
  EXPECT_EQ(readInfoAt(key), (Info{"https://dash.example.com", ""})) << "only the address";

  const DWORD number = 7;
  setRaw(L"Name", REG_DWORD, &number, sizeof number);
  EXPECT_EQ(readInfoAt(key), (Info{"https://dash.example.com", ""})) << "a name of another type";

  // A value written without its terminating zero still reads whole.
  const std::wstring name = L"Lab PC";
  setRaw(L"Name", REG_SZ, name.data(), static_cast<DWORD>(name.size() * 2));
  EXPECT_EQ(readInfoAt(key).Name, "Lab PC");

  // A long name.
  const std::wstring longName(5000, L'x');
  setRaw(L"Name", REG_SZ, longName.c_str(), static_cast<DWORD>((longName.size() + 1) * 2));
  EXPECT_EQ(readInfoAt(key).Name, std::string(5000, 'x'));
}

}  // namespace
}  // namespace vintrel::service
