// The native build carries no tray program.
#include "internal/embedded/embedded.h"

namespace vintrel::embedded {

std::span<const std::byte> Tray() { return {}; }

}  // namespace vintrel::embedded
