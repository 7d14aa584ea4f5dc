#include <signal.h>

#include <mutex>

#include "internal/service/interrupts.h"

namespace vintrel::service {
namespace {

std::mutex mu;
int held = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved[3];

}  // namespace

HeldInterrupts::HeldInterrupts() {
  std::lock_guard lock(mu);
  if (held++ > 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &ignore, &saved[i]);
}

HeldInterrupts::~HeldInterrupts() {
  std::lock_guard lock(mu);
  if (--held > 0) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
}

}  // namespace vintrel::service
