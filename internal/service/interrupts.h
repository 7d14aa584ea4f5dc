// Keeps Ctrl+C and the console's close from ending the process half-way through a swap
// of the installed files: between the renames of place, the installed agent's name is
// empty, and a service without its program can't start at the next boot.
#pragma once

namespace vintrel::service {

// While one lives, Ctrl+C (and Ctrl+Break) are ignored, and a closing console waits for
// it to go before the process ends (Windows gives that wait a few seconds). Natively
// SIGINT, SIGTERM and SIGHUP are ignored meanwhile. Nests.
class HeldInterrupts {
 public:
  HeldInterrupts();
  ~HeldInterrupts();
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;
};

}  // namespace vintrel::service
