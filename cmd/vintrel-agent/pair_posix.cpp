#include <unistd.h>

#include <climits>
#include <string>

#include "cmd/vintrel-agent/pair.h"

namespace vintrel::cmd {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace vintrel::cmd
