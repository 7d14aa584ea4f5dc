#include <windows.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/health.h"
#include "internal/service/health_windows.h"

// Kept apart from the rest of the health's calls: the tray program reads the text with
// nothing more than this file.
namespace vintrel::service {

std::optional<std::string> readHealthTextAt(std::wstring_view path) {
  base::UniqueKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(path).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring name(kHealthValue);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    if (::RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // A document of the service's is a few hundred bytes; anything far larger is not one.
    if (bytes > 64 * 1024) return std::nullopt;
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    LSTATUS st = ::RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr,
                                text.data(), &bytes);
    if (st == ERROR_MORE_DATA) continue;  // replaced in between
    if (st != ERROR_SUCCESS) return std::nullopt;
    text.resize(bytes / sizeof(wchar_t));
    if (auto zero = text.find(L'\0'); zero != std::wstring::npos) text.resize(zero);
    return base::narrow(text);
  }
  return std::nullopt;
}

std::optional<std::string> ReadHealthText() { return readHealthTextAt(kHealthKey); }

}  // namespace vintrel::service
