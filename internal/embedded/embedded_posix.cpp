// Natively the payload, when the build carries one, is assembled into this object between
// two symbols of its own.
#include "internal/embedded/embedded.h"

#if defined(VINTREL_PAYLOAD_FILE)
asm(".section .rodata\n"
    ".balign 16\n"
    "vintrel_tray_payload_begin:\n"
    ".incbin \"" VINTREL_PAYLOAD_FILE
    "\"\n"
    "vintrel_tray_payload_end:\n"
    ".previous\n");
extern "C" const std::byte vintrel_tray_payload_begin[] asm("vintrel_tray_payload_begin");
extern "C" const std::byte vintrel_tray_payload_end[] asm("vintrel_tray_payload_end");
#endif

namespace vintrel::embedded {

#if defined(VINTREL_PAYLOAD_FILE)
std::span<const std::byte> carried() {
  return {vintrel_tray_payload_begin, vintrel_tray_payload_end};
}
#else
std::span<const std::byte> carried() { return {}; }
#endif

}  // namespace vintrel::embedded
