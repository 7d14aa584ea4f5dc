/*
 * Gives the GPU reader that holds nothing and finds nothing.
 */
#include "internal/collect/pc.h"

namespace vintrel::collect {

void noGPUs::Close() {}

std::vector<report::GPU> noGPUs::Read() { return {}; }

}  // namespace vintrel::collect
