// The half of the build settings that only a test build has: the address of a local
// release server, taken from the environment.
#include "internal/base/env.h"
#include "internal/release/key.h"

namespace vintrel::release {

bool isTestBuild() { return true; }

std::string builtinRepo() {
  if (auto v = base::lookupEnv(std::string(kTestRepoVariable));
      v && !v->empty() && detail::loopbackRepo(*v)) {
    return *v;
  }
  return std::string(builtinRepoSetting);
}

}  // namespace vintrel::release
