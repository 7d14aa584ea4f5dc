// The half of the build settings of a release build: the repository is the build's
// setting, and nothing at run time can change it.
#include "internal/release/key.h"

namespace vintrel::release {

bool isTestBuild() { return false; }

std::string builtinRepo() { return std::string(builtinRepoSetting); }

}  // namespace vintrel::release
