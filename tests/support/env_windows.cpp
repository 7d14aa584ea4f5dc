#include <windows.h>

#include "internal/base/utf.h"
#include "tests/support/env.h"

namespace vintrel::test {

// The process's own environment, which the agent reads (not the C runtime's copy).
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring v = value ? base::widen(*value) : std::wstring();
  ::SetEnvironmentVariableW(base::widen(name).c_str(), value ? v.c_str() : nullptr);
}

}  // namespace vintrel::test
