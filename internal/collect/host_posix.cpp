/*
 * Makes the host reader over the real root folder.
 */
#include <memory>

#include "internal/collect/linux.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

std::unique_ptr<Host> NewHost() { return newLinuxHost("/"); }

}  // namespace vintrel::collect
