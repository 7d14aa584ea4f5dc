#include <stdlib.h>

#include "tests/support/env.h"

namespace vintrel::test {

// The C runtime's copy of the environment, which getenv reads; an empty value removes
// the variable there.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace vintrel::test
