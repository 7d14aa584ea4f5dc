#include <windows.h>

#include <string>

#include "cmd/vintrel-agent/pair.h"
#include "internal/base/utf.h"

namespace vintrel::cmd {

// The name the report's host section carries too.
std::string hostName() {
  std::wstring name(64, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = static_cast<DWORD>(name.size());
    if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
      name.resize(n);
      return base::narrow(name);
    }
    // Too small: n is now the size needed, its zero included.
    if (::GetLastError() != ERROR_MORE_DATA || n <= name.size()) return {};
    name.resize(n);
  }
  return {};
}

}  // namespace vintrel::cmd
