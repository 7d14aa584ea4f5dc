#include "tests/support/env.h"

#include <cstdlib>

namespace vintrel::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

}  // namespace vintrel::test
