// Figures about this process for timed programs: how much memory it has held at most.
#pragma once

#include <cstddef>

namespace vintrel::test {

// The peak resident set (natively) or peak working set (Windows) in bytes, or 0 when
// the system does not say.
std::size_t peakMemoryBytes();

}  // namespace vintrel::test
