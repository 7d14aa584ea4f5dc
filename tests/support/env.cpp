/*
 * Overrides an environment variable for a scope; the old value is read before setEnv overwrites
 * it.
 */
#include "tests/support/env.h"

#include "internal/base/env.h"

namespace vintrel::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = base::lookupEnv(name_);
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

}  // namespace vintrel::test
