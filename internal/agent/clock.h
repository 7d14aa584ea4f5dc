// The timers of the reporting loop and of the service handler, behind a small interface
// so that tests can run minutes of pacing in no time with a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vintrel::agent {

using Duration = std::chrono::steady_clock::duration;

// A timer that is set: dropping it stops it, and waits for a call of its function that
// is already running, so no call comes after the drop.
class Timer {
 public:
  virtual ~Timer() = default;
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // When this clock is the steady clock: the time `after` from now, for a waiter that
  // waits for it by itself, with a timeout, and needs no timer at all. Absent for a clock
  // of its own (a test's), whose timers are then the only way to wait.
  virtual std::optional<TimePoint> steadyDeadline(Duration after) const {
    (void)after;
    return std::nullopt;
  }
  // Calls `fired` once when `after` has passed (on a task of the clock's; at once, on
  // this task, for zero or less), unless the timer is dropped first. `fired` must be
  // short and must not wait: it ends a stop signal or sets a flag.
  [[nodiscard]] virtual std::unique_ptr<Timer> after(Duration after,
                                                     std::function<void()> fired) const = 0;
};

// The real clock: the steady clock. Its timers share the stop signals' one deadline
// thread, so they add no thread of their own.
std::shared_ptr<const Clock> systemClock();

}  // namespace vintrel::agent
