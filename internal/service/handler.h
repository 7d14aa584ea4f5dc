// The service control handler: what the agent does as the Windows service between its
// start and its stop. It reports the service's states, runs the reporting loop on a task
// of its own, turns the controls and power events Windows sends into the loop's events,
// and decides how long stopping may take and with which exit code the service ends. The
// calls into the service control manager are the platform layer's (service.h); this part
// is portable, so its rules are tested anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/clock.h"
#include "internal/agent/queue.h"
#include "internal/base/error.h"
#include "internal/base/stop.h"

namespace vintrel::service {

// The service control manager's own numbers, so the platform layer passes them through.
inline constexpr std::uint32_t kStopped = 1;       // SERVICE_STOPPED
inline constexpr std::uint32_t kStartPending = 2;  // SERVICE_START_PENDING
inline constexpr std::uint32_t kStopPending = 3;   // SERVICE_STOP_PENDING
inline constexpr std::uint32_t kRunning = 4;       // SERVICE_RUNNING

inline constexpr std::uint32_t kAcceptStop = 0x1;         // SERVICE_ACCEPT_STOP
inline constexpr std::uint32_t kAcceptShutdown = 0x4;     // SERVICE_ACCEPT_SHUTDOWN
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;  // SERVICE_ACCEPT_POWEREVENT

inline constexpr std::uint32_t kControlStop = 1;         // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t kControlInterrogate = 4;  // SERVICE_CONTROL_INTERROGATE
inline constexpr std::uint32_t kControlShutdown = 5;     // SERVICE_CONTROL_SHUTDOWN
inline constexpr std::uint32_t kControlPowerEvent = 13;  // SERVICE_CONTROL_POWEREVENT

inline constexpr std::uint32_t kPowerSuspend = 4;           // PBT_APMSUSPEND
inline constexpr std::uint32_t kPowerResumeSuspend = 7;     // PBT_APMRESUMESUSPEND
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC

// How long the loop may take to end after a Stop control, and after a Shutdown control.
inline constexpr std::chrono::seconds kStopControlLimit{5};
inline constexpr std::chrono::seconds kShutdownControlLimit{2};
// How many events wait for the loop at most.
inline constexpr std::size_t kEventRoom = 4;

// A status report for SetServiceStatus; the platform layer fills in the service type.
struct Status {
  std::uint32_t state = 0;
  std::uint32_t accepts = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;  // milliseconds
  bool operator==(const Status&) const = default;
};

// One control that Windows delivered to the service, with the status the service had
// when it arrived.
struct ChangeRequest {
  std::uint32_t control = 0;
  std::uint32_t eventType = 0;
  std::uintptr_t eventData = 0;
  Status current;
};

// Controls in the order they arrived; the platform layer never lets one drop.
using Requests = agent::Queue<ChangeRequest>;
// Passes a status on to the service control manager.
using StatusSink = std::function<void(const Status&)>;

// Puts `e` on the loop's queue without waiting; drops it when the queue is full.
void send(agent::Events& events, agent::Event e);

class handler {
 public:
  // The reporting loop: returns when it has ended. It watches `stop`, which only the
  // handler ends, and takes its events from `events`.
  using RunFn = std::function<void(const base::StopSignal& stop, agent::Events& events)>;

  // Builds the reporting loop. Called once the service has told the manager that it is
  // starting, so that loading the configuration and opening the readers can't keep the
  // manager waiting; an error ends the start with exit code 1.
  using PrepareFn = std::function<base::Result<RunFn>()>;

  explicit handler(RunFn run, std::shared_ptr<const agent::Clock> clock = nullptr)
      : prepare_([run = std::move(run)]() -> base::Result<RunFn> { return run; }),
        clock_(clock ? std::move(clock) : agent::systemClock()) {}
  explicit handler(PrepareFn prepare, std::shared_ptr<const agent::Clock> clock = nullptr)
      : prepare_(std::move(prepare)), clock_(clock ? std::move(clock) : agent::systemClock()) {}
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;
  // Waits for the loop's task if it is still running (a service whose loop outlived its
  // stop limit ends its process instead, see loopFinished).
  ~handler();

  struct Exit {
    bool serviceSpecific = false;  // always false: the code is a Win32 exit code
    std::uint32_t code = 0;        // 0 after Stop or Shutdown, 1 when the loop ended by itself
  };

  // One service start: reports START_PENDING, builds the loop, starts it, reports RUNNING, and
  // acts on the controls until the service is to stop. The start parameters are ignored.
  // Call once per handler.
  Exit Execute(const std::vector<std::string>& args, Requests& requests, const StatusSink& status);

  // Whether the loop's task has returned. After Execute, false means it was cut off at
  // the limit and is still running.
  bool loopFinished() const;

 private:
  PrepareFn prepare_;
  std::shared_ptr<const agent::Clock> clock_;
  // What the loop's task shares with the handler; it outlives Execute when the loop is
  // cut off.
  struct Shared {
    base::StopSignal stop;      // the loop's stop signal; only the handler ends it
    base::StopSignal finished;  // ended by the loop's task when the loop has returned
    agent::Events events{kEventRoom};
  };
  std::shared_ptr<Shared> shared_;
  std::thread loop_;
};

}  // namespace vintrel::service
