/*
 * Supplies the host reader with figures from the running Windows system. Each call's result is
 * turned into the plain types of hostSystem, and a failed one into an absent value or an empty
 * name, so that one failing source leaves the others usable. NewHost passes such a source to
 * newHost, which then owns it, while readStrings takes its root key as an argument and is not tied
 * to HKEY_LOCAL_MACHINE.
 */
#include "internal/collect/host_windows.h"

#include <memory>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/collect/host.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

namespace {

using base::UniqueKey;

// RegQueryValueExW does not expand REG_EXPAND_SZ, so variable references in such a value stay as
// written.
bool isString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

std::optional<std::string> queryString(HKEY key, const std::wstring& name) {
  // The value may grow between asking its size and reading it; ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        !isString(type)) {
      return std::nullopt;
    }
    // The size is in bytes and may be odd: 7 bytes give 3 + 1 characters, or 8 bytes, so the
    // rounding down never makes the buffer too small.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    LSTATUS st = ::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(text.data()), &got);
    if (st == ERROR_MORE_DATA) continue;
    // The type is checked again because the value may have been replaced since the first call.
    if (st != ERROR_SUCCESS || !isString(type)) return std::nullopt;
    text.resize(got / sizeof(wchar_t));
    // A stored string need not end in a zero, and may hold more after one.
    if (auto zero = text.find(L'\0'); zero != std::wstring::npos) text.resize(zero);
    return base::narrow(text);
  }
  return std::nullopt;
}

std::uint64_t ticks(const FILETIME& t) {
  // The high half must be widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

static_assert(sizeof(MEMORYSTATUSEX) == 64);

class win32HostSystem final : public hostSystem {
 public:
  std::optional<std::vector<std::optional<std::string>>> machineStrings(
      std::string_view subkey, std::span<const std::string_view> names) override {
    return readStrings(HKEY_LOCAL_MACHINE, subkey, names);
  }

  std::string hostname() override {
    std::wstring name(64, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD n = static_cast<DWORD>(name.size());
      if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
        // On success n leaves out the closing zero, so the name is cut to its text.
        name.resize(n);
        return base::narrow(name);
      }
      // Too small: n is now the size needed, its zero included.
      if (::GetLastError() != ERROR_MORE_DATA || n <= name.size()) return {};
      name.resize(n);
    }
    return {};
  }

  std::optional<systemTimes> times() override {
    FILETIME idle{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    return systemTimes{ticks(idle), ticks(kernel), ticks(user)};
  }

  std::optional<memoryFigures> memory() override {
    MEMORYSTATUSEX m{};
    // GlobalMemoryStatusEx fails unless the length is set beforehand.
    m.dwLength = sizeof(m);
    if (!::GlobalMemoryStatusEx(&m)) return std::nullopt;
    return memoryFigures{m.ullTotalPhys, m.ullAvailPhys};
  }

  std::uint64_t tickCount() override { return ::GetTickCount64(); }
};

}  // namespace

std::optional<std::vector<std::optional<std::string>>> readStrings(
    HKEY root, std::string_view subkey, std::span<const std::string_view> names) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(root, base::widen(subkey).c_str(), 0, KEY_QUERY_VALUE, &opened) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  UniqueKey key(opened);
  std::vector<std::optional<std::string>> values;
  values.reserve(names.size());
  // Missing values are kept as absent entries, so each result stays at the index of its name.
  for (std::string_view name : names) values.push_back(queryString(key.get(), base::widen(name)));
  return values;
}

std::unique_ptr<Host> NewHost() { return newHost(std::make_unique<win32HostSystem>()); }

}  // namespace vintrel::collect
