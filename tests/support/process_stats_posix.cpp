/*
 * Reads the process's peak resident set from getrusage and scales it from KiB to bytes.
 */
#include <sys/resource.h>

#include "tests/support/process_stats.h"

namespace vintrel::test {

std::size_t peakMemoryBytes() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<std::size_t>(u.ru_maxrss) * 1024;  // Linux counts KiB
}

}  // namespace vintrel::test
