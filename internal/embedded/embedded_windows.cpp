#include "internal/embedded/embedded.h"

namespace vintrel::embedded {

std::span<const std::byte> Tray() { return {}; }

}  // namespace vintrel::embedded
