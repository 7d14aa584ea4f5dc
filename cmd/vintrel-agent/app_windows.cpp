#include <windows.h>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/env.h"
#include "internal/base/stdstreams.h"
#include "internal/base/win32.h"

namespace vintrel::cmd {
namespace {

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
      .getenv = base::lookupEnv,
      .elevated = tokenElevated,
  };
}

}  // namespace vintrel::cmd
