/*
 * Keeps the two texts as registry strings, converting them to wide characters on the way in and
 * back on the way out. Saving reports the first failure, while reading turns every failure into an
 * empty text. Both open the 64-bit view, so 32-bit and 64-bit processes meet at the same key.
 */
#include <windows.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/info_windows.h"

namespace vintrel::service {
namespace {

using base::UniqueKey;

// The size counts bytes: "abc" is stored as (3 + 1) * 2 = 8.
base::Result<void> setString(HKEY key, const wchar_t* name, std::string_view value) {
  const std::wstring wide = base::widen(value);
  // REG_SZ holds its terminating zero.
  const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
  LSTATUS st =
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
  if (st != ERROR_SUCCESS) return base::fail(base::win32Error(static_cast<DWORD>(st)));
  return {};
}

// A REG_SZ value, or empty when it is missing, of another type or can't be read.
std::string getString(HKEY key, const wchar_t* name) {
  // Each round asks for the size, then reads; a value that outgrows its buffer four times counts
  // as unreadable.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
      return {};
    }
    // One character more than reported: 8 bytes give 4 + 1 = 5 characters.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    LSTATUS st = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (st == ERROR_MORE_DATA) continue;  // it grew in between
    if (st != ERROR_SUCCESS) return {};
    text.resize(bytes / sizeof(wchar_t));
    // The size read includes the terminating zero, so "abc" arrives as 4 characters and is cut to
    // 3.
    if (auto zero = text.find(L'\0'); zero != std::wstring::npos) text.resize(zero);
    return base::narrow(text);
  }
  return {};
}

}  // namespace

base::Result<void> saveInfoAt(std::wstring_view path, std::string_view dashboard,
                              std::string_view name) {
  UniqueKey key;
  LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::wstring(path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                 key.put(), nullptr);
  if (st != ERROR_SUCCESS) {
    return base::fail(base::win32Error("couldn't save the dashboard's address for the tray app",
                                       static_cast<DWORD>(st)));
  }
  // Name is left untouched when Dashboard can't be written.
  if (auto r = setString(key.get(), L"Dashboard", dashboard); !r) return r;
  return setString(key.get(), L"Name", name);
}

Info readInfoAt(std::wstring_view path) {
  UniqueKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(path).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return {};
  }
  // Each value is read on its own, so one can be empty while the other is not.
  return Info{getString(key.get(), L"Dashboard"), getString(key.get(), L"Name")};
}

base::Result<void> SaveInfo(std::string_view dashboard, std::string_view name) {
  return saveInfoAt(kInfoKey, dashboard, name);
}

Info ReadInfo() { return readInfoAt(kInfoKey); }

}  // namespace vintrel::service
