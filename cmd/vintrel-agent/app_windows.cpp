#include <windows.h>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/stdstreams.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"

namespace vintrel::cmd {
namespace {

std::optional<std::string> getenvW(const std::string& name) {
  std::wstring wname = base::widen(name);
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
      return base::narrow(value);
    }
    value.resize(n);
  }
}

// A failure to ask counts as not elevated.
bool tokenElevated() {
  base::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace

Platform processPlatform() {
  return Platform{
      .out = base::writeOut,
      .err = base::writeErr,
      .getenv = getenvW,
      .elevated = tokenElevated,
  };
}

}  // namespace vintrel::cmd
