/*
 * Asks Windows for this process's memory counters and returns the peak working set, which already
 * comes in bytes.
 */
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include "tests/support/process_stats.h"

namespace vintrel::test {

std::size_t peakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c)) return 0;
  return c.PeakWorkingSetSize;
}

}  // namespace vintrel::test
