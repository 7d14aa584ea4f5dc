// Setting environment variables for the length of a test.
#pragma once

#include <optional>
#include <string>

namespace vintrel::test {

// Sets (or, with no value, removes) an environment variable of this process and puts
// the old state back when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The platform halves.
void setEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace vintrel::test
