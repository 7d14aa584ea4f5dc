/*
 * Sets or unsets a variable through the C library; an empty string still sets it.
 */
#include <cstdlib>

#include "tests/support/env.h"

namespace vintrel::test {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace vintrel::test
