/*
 * Creates, writes and reads the registry value that holds the service's health, on a key path the
 * caller gives. The key has to be made first, since publishing only opens it and fails when it is
 * missing. A health record is encoded to text, widened to UTF-16 and stored as one string; reading
 * takes the text back and decodes it. The functions without a path apply the same steps to the
 * service's own key.
 */
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/health.h"
#include "internal/service/health_windows.h"

namespace vintrel::service {

base::Result<void> makeHealthKeyAt(std::wstring_view path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::widen(sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail(base::lastError("couldn't make the key for the service's health"));
  }
  // Windows allocates the descriptor, and this owner frees it on every return below. It has to
  // live until the last call that uses sd.
  base::UniqueLocal held(sd);
  // The list is given at creation, so the key is never open to more than it says.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  base::UniqueKey key;
  DWORD disposition = 0;
  // WRITE_DAC is the one access right asked for, because RegSetKeySecurity below needs it on this
  // handle.
  LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::wstring(path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, WRITE_DAC | KEY_WOW64_64KEY, &attributes,
                                 key.put(), &disposition);
  if (st != ERROR_SUCCESS) {
    return base::fail(
        base::win32Error("couldn't make the key for the service's health", static_cast<DWORD>(st)));
  }
  // Windows ignores the security attributes when the key already exists, so creation alone would
  // leave the old list in place.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    // One made before, perhaps by someone else: it gets the list again.
    st = ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd);
    if (st != ERROR_SUCCESS) {
      return base::fail(base::win32Error("couldn't set who may read the service's health",
                                         static_cast<DWORD>(st)));
    }
  }
  return {};
}

base::Result<void> publishHealthAt(std::wstring_view path, const report::Health& h) {
  base::UniqueKey key;
  LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(path).c_str(), 0,
                               KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  if (st != ERROR_SUCCESS) return base::fail(base::win32Error(static_cast<DWORD>(st)));
  const std::wstring wide = base::widen(report::encodeHealth(h));
  // REG_SZ data counts its terminating zero, in bytes: a text of 300 UTF-16 units gives 301 * 2 =
  // 602.
  const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
  st = ::RegSetValueExW(key.get(), std::wstring(kHealthValue).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
  if (st != ERROR_SUCCESS) return base::fail(base::win32Error(static_cast<DWORD>(st)));
  return {};
}

std::optional<report::Health> readHealthAt(std::wstring_view path) {
  auto text = readHealthTextAt(path);
  if (!text) return std::nullopt;
  return report::decodeHealth(*text);
}

base::Result<void> MakeHealthKey() { return makeHealthKeyAt(kHealthKey, healthSDDL()); }

base::Result<void> PublishHealth(const report::Health& h) { return publishHealthAt(kHealthKey, h); }

std::optional<report::Health> ReadHealth() { return readHealthAt(kHealthKey); }

}  // namespace vintrel::service
