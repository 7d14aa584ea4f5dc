#include <windows.h>

#include "internal/base/env.h"
#include "internal/base/utf.h"

namespace vintrel::base {

// The process's own (UTF-16) environment, not the C runtime's narrow copy of it.
std::optional<std::string> lookupEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    // Too small: n counts the terminating zero. The value may have grown meanwhile, so ask
    // again.
    value.resize(n);
  }
}

}  // namespace vintrel::base
