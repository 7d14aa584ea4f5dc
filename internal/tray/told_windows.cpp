/*
 * Keeps one string value in the current user's registry hive, wide there and narrow for callers.
 * toldAbout and rememberTold pass kToldKey to the variants that take a path, and both variants use
 * kValue, so one reads what the other wrote.
 */
#include <windows.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/tray/told.h"

namespace vintrel::tray {
namespace {

using base::UniqueKey;

constexpr wchar_t kValue[] = L"NotifiedVersion";

}  // namespace

std::string toldAboutAt(std::wstring_view path) {
  UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(path).c_str(), 0, KEY_QUERY_VALUE,
                      key.put()) != ERROR_SUCCESS) {
    return {};
  }
  // A version text is short; anything that does not fit is no version of ours.
  wchar_t text[256];
  // Holds the buffer's size going in and the bytes stored coming out.
  DWORD bytes = sizeof text;
  if (::RegGetValueW(key.get(), nullptr, kValue, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  // The byte count includes the terminator, so "1.2" arrives as 8 bytes, or four characters, and
  // is cut to three.
  std::wstring_view v(text, bytes / sizeof(wchar_t));
  if (auto zero = v.find(L'\0'); zero != std::wstring_view::npos) v = v.substr(0, zero);
  return base::narrow(v);
}

void rememberToldAt(std::wstring_view path, std::string_view version) {
  UniqueKey key;
  // Opens the key or creates it, so the first write needs no setup.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(path).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::wstring wide = base::widen(version);
  // REG_SZ data is sized in bytes with its terminator: "1.2" takes (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
  ::RegSetValueExW(key.get(), kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   bytes);
}

std::string toldAbout() { return toldAboutAt(kToldKey); }

void rememberTold(std::string_view version) { rememberToldAt(kToldKey, version); }

}  // namespace vintrel::tray
