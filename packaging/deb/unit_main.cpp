// Writes the systemd unit of the package's program to standard output, so the package
// carries the same unit that install writes for a copied program.
#include <cstdio>

#include "internal/service/systemd.h"

int main() {
  const std::string unit = vintrel::service::unitText(vintrel::service::kPackageProgram);
  return std::fwrite(unit.data(), 1, unit.size(), stdout) == unit.size() ? 0 : 1;
}
