/*
 * Copies the variable's bytes as they are, so callers never hold getenv's own pointer.
 */
#include <cstdlib>

#include "internal/base/env.h"

namespace vintrel::base {

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vintrel::base
