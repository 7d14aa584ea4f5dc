#include "internal/agent/clock.h"

#include <utility>

#include "internal/base/stop.h"

namespace vintrel::agent {
namespace {

// A stop signal with a deadline is a timer already: the process's deadline thread ends
// it, and its subscription calls the function.
class DeadlineTimer final : public Timer {
 public:
  DeadlineTimer(Duration after, std::function<void()> fired)
      : signal_(base::StopSignal().withTimeout(after)), sub_(signal_.onDone(std::move(fired))) {}

 private:
  base::StopSignal signal_;
  base::StopSignal::Subscription sub_;
};

class SteadyClock final : public Clock {
 public:
  std::optional<TimePoint> steadyDeadline(Duration after) const override {
    return std::chrono::steady_clock::now() + after;
  }
  std::unique_ptr<Timer> after(Duration after, std::function<void()> fired) const override {
    return std::make_unique<DeadlineTimer>(after, std::move(fired));
  }
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace vintrel::agent
