// The process's environment variables, read as UTF-8 whatever the platform keeps them in.
#pragma once

#include <optional>
#include <string>

namespace vintrel::base {

// The value of the environment variable `name`: absent when it is not set, the empty
// text when it is set to nothing.
std::optional<std::string> lookupEnv(const std::string& name);

}  // namespace vintrel::base
