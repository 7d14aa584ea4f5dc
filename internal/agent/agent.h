// The reporting loop: sends a report, waits as long as the dashboard asks (longer after
// trouble), and sends the next, until it is told to stop. Before the machine sleeps and
// before the agent stops it sends one last report that says so. The same loop runs in
// the service and in a console; only the logger and the source of events differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/clock.h"
#include "internal/agent/collector.h"
#include "internal/agent/queue.h"
#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/dashboard/client.h"
#include "internal/logx/logx.h"
#include "internal/report/health.h"
#include "internal/report/report.h"
#include "internal/report/time.h"

namespace vintrel::agent {

// What the loop is told from outside. The values are fixed: they travel as numbers.
enum class Event : int {
  Sleep = 0,  // the machine is about to sleep: a "sleeping" report, then nothing until Wake
  Wake = 1,   // the machine has woken: report again at once
  Stop = 2,   // a "stopping" report, then the loop ends
};

// The loop's events, written by its caller only (the service handler, the console's
// interrupt) and never closed.
using Events = Queue<Event>;

// The first delay, and what a missing or non-positive intervalSeconds asks for.
inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::chrono::seconds kMinInterval{2};
inline constexpr std::chrono::seconds kMaxInterval{300};
// The longest wait after reports that did not reach the dashboard.
inline constexpr std::chrono::seconds kMaxBackoff{60};
// The wait after a refused token or a paused PC, and after a rate limit.
inline constexpr std::chrono::seconds kRefusedDelay{60};
inline constexpr std::chrono::seconds kRateLimitDelay{30};
// The whole of the last report before sleep, and before stopping.
inline constexpr std::chrono::milliseconds kSleepingLimit{1500};
inline constexpr std::chrono::seconds kStoppingLimit{3};

// The delay the dashboard's intervalSeconds asks for, held to 2 to 300 s; 5 s for 0 or
// less (a missing member reads as 0).
Duration boundInterval(std::int64_t seconds);

class Agent {
 public:
  agent::Collector Collector;
  dashboard::Client Client;
  std::string Token;
  // Reads the token from the configuration file again; absent: the token never changes.
  std::function<base::Result<std::string>()> Reload;
  std::shared_ptr<logx::Logger> Log;
  // The loop's timers; absent: the system clock.
  std::shared_ptr<const Clock> clock;
  // Where the outcome of the reports goes whenever it changes (at most once per report):
  // the service's published health. Absent: kept to itself.
  std::function<void(const report::Health&)> Publish;
  // The time of day the published health is stamped with; absent: the system's.
  std::function<report::TimePoint()> wallClock;

  // The loop. Returns once it has handled Stop (after the "stopping" report), or when
  // `stop` ends (cancelling the report in flight, sending nothing more). At most one
  // report is in flight, and an event cancels it and waits for it to end before it is
  // acted on; the next is timed from the end of the one before. Never fails and never
  // gives up.
  void Run(const base::StopSignal& stop, Events& events);

  // One running report; returns the delay before the next. A report cancelled through
  // `stop` returns 0 and changes nothing. Every other outcome is handled here: the
  // dashboard's interval, a token taken again from the configuration, warnings logged
  // once, and the back-off while the dashboard can't be reached.
  Duration Send(const base::StopSignal& stop);

 private:
  // One final report with `state`, under `limit` and not under the cancellation of
  // `stop`. Changes nothing; only a failed "stopping" report is logged.
  void last(const base::StopSignal& stop, report::State state, Duration limit);
  // Logs `text` as a warning unless it is the one logged last, and publishes it as the
  // trouble, with the dashboard's `status` behind it (0: it didn't answer).
  void problem(const std::string& text, int status = 0);
  // Hands the health to Publish.
  void publish();
  std::optional<std::string> now() const;
  // After a warning, logs once that reports get through again.
  void recovered();
  // The token from Reload, or the current one when there is no Reload.
  base::Result<std::string> reload();

  Duration interval_{};    // zero until the first report
  int failures_ = 0;       // reports in a row that did not reach the dashboard
  std::string logged_;     // the last warning; empty once reports got through again
  bool asleep_ = false;    // between Sleep and Wake
  report::Health health_;  // what was published last
};

}  // namespace vintrel::agent
