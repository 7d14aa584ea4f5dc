#include "internal/service/state.h"

#include <thread>
#include <utility>

namespace vintrel::service {

std::string_view String(State s) {
  switch (s) {
    case State::NotInstalled:
      return "not installed";
    case State::Stopped:
      return "stopped";
    case State::Starting:
      return "starting";
    case State::Running:
      return "running";
    case State::Stopping:
      return "stopping";
    default:
      return "unknown";
  }
}

State stateOf(std::uint32_t windowsState) {
  switch (windowsState) {
    case win::kStopped:
    case win::kPaused:
      return State::Stopped;
    case win::kStartPending:
      return State::Starting;
    case win::kStopPending:
    case win::kPausePending:
      return State::Stopping;
    case win::kRunning:
    case win::kContinuePending:
      return State::Running;
    default:
      return State::Unknown;
  }
}

const waitClock& systemClock() {
  // Not deleted, so a wait during static destruction still has a clock.
  static const waitClock* clock = new waitClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return *clock;
}

base::Result<void> waitFor(serviceHandle& s, std::uint32_t want, std::chrono::milliseconds limit,
                           const waitClock& clock) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto state = s.state();
    if (!state) return std::unexpected(state.error());
    if (*state == want) return {};
    // The state is read before the time, so even a limit of 0 gets a reading, and a match counts
    // after the deadline too. With 1000 ms, the checks at 0, 300, 600 and 900 go on and the one at
    // 1200 gives up.
    if (clock.now() > deadline) return base::fail("timed out waiting for the service");
    clock.sleep(kPollInterval);
  }
}

base::Result<void> waitForStart(serviceHandle& s, std::chrono::milliseconds limit,
                                const waitClock& clock) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto state = s.state();
    if (!state) return std::unexpected(state.error());
    if (*state == win::kRunning) return {};
    if (*state == win::kStopped) return base::fail("the service stopped as it started");
    if (clock.now() > deadline) return base::fail("timed out waiting for the service");
    clock.sleep(kPollInterval);
  }
}

base::Result<void> stopAndWait(serviceHandle& s, std::chrono::milliseconds limit,
                               const waitClock& clock) {
  const auto deadline = clock.now() + limit;
  auto state = s.state();
  if (!state) return std::unexpected(state.error());
  // A service that is still starting refuses the stop control ("invalid service
  // control"): wait, within the same limit, until it runs or has given up.
  while (*state == win::kStartPending) {
    if (clock.now() > deadline) return base::fail("timed out waiting for the service");
    clock.sleep(kPollInterval);
    state = s.state();
    if (!state) return std::unexpected(state.error());
  }
  if (*state == win::kStopped) return {};
  if (*state != win::kStopPending) {
    if (auto sent = s.stop(); !sent) {
      return base::fail(base::wrap("couldn't stop the service", sent.error()));
    }
  }
  const auto now = clock.now();
  const auto left = now > deadline
                        ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return waitFor(s, win::kStopped, left, clock);
}

Queried query(queryCalls& calls) {
  if (!calls.connect()) return {};
  bool canControl = true;
  // 0x4 | 0x10 | 0x20 is 0x34. Only a denied access leads to the second, smaller request.
  std::uint32_t failed = calls.open(win::kQueryStatus | win::kStart | win::kStop);
  if (failed == win::kAccessDenied) {
    canControl = false;
    failed = calls.open(win::kQueryStatus);
  }
  if (failed == win::kDoesNotExist || failed == win::kMarkedForDelete) {
    return {State::NotInstalled, false};
  }
  if (failed != 0) return {};
  auto status = calls.status();
  return {status ? stateOf(*status) : State::Unknown, canControl};
}

Restarted restart(restartCalls& calls, const waitClock& clock) {
  if (auto connected = calls.connect(); !connected) return {false, std::move(connected)};
  std::unique_ptr<serviceHandle> s = calls.open();
  if (!s) return {false, {}};
  if (auto stopped = stopAndWait(*s, kStopLimit, clock); !stopped) return {true, stopped};
  if (auto started = s->start(); !started) return {true, started};
  return {true, waitForStart(*s, kStartLimit, clock)};
}

}  // namespace vintrel::service
