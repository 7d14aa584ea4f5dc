#include <windows.h>

#include <atomic>
#include <mutex>

#include "internal/service/interrupts.h"

namespace vintrel::service {
namespace {

std::mutex mu;
int held = 0;
std::atomic<int> holding{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;  // taken, and dropped
    default:
      // The console is closing (or the session ends): the process ends once the swap is
      // done, within the few seconds Windows waits for this answer.
      for (int i = 0; i < 90 && holding.load() > 0; ++i) ::Sleep(50);
      return FALSE;
  }
}

}  // namespace

HeldInterrupts::HeldInterrupts() {
  std::lock_guard lock(mu);
  if (held++ == 0) {
    holding.store(1);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
}

HeldInterrupts::~HeldInterrupts() {
  std::lock_guard lock(mu);
  if (--held == 0) {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    holding.store(0);
  }
}

}  // namespace vintrel::service
