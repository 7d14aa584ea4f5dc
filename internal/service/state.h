// The agent's service as the commands and the tray program see it: its state, whether the
// caller may start and stop it, the restart after a pairing or a settings change, and
// the waits that the installer shares. The rules are portable and tested with recorded
// answers; control_windows.cpp makes the calls to the service control manager, and the
// native build's stand-in reports no service installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace vintrel::service {

enum class State : int {
  Unknown = 0,
  NotInstalled = 1,
  Stopped = 2,
  Starting = 3,
  Running = 4,
  Stopping = 5,
};

// "unknown", "not installed", "stopped", "starting", "running", "stopping"; any value
// outside 1 to 5 is "unknown".
std::string_view String(State s);

// Windows service states (dwCurrentState of SERVICE_STATUS).
namespace win {
inline constexpr std::uint32_t kStopped = 1;          // SERVICE_STOPPED
inline constexpr std::uint32_t kStartPending = 2;     // SERVICE_START_PENDING
inline constexpr std::uint32_t kStopPending = 3;      // SERVICE_STOP_PENDING
inline constexpr std::uint32_t kRunning = 4;          // SERVICE_RUNNING
inline constexpr std::uint32_t kContinuePending = 5;  // SERVICE_CONTINUE_PENDING
inline constexpr std::uint32_t kPausePending = 6;     // SERVICE_PAUSE_PENDING
inline constexpr std::uint32_t kPaused = 7;           // SERVICE_PAUSED

// Access rights and errors that Query tells apart.
inline constexpr std::uint32_t kQueryStatus = 0x4;       // SERVICE_QUERY_STATUS
inline constexpr std::uint32_t kStart = 0x10;            // SERVICE_START
inline constexpr std::uint32_t kStop = 0x20;             // SERVICE_STOP
inline constexpr std::uint32_t kAccessDenied = 5;        // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kDoesNotExist = 1060;     // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t kMarkedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
}  // namespace win

// The agent's view of a Windows state: a paused service counts as stopped, one that is
// resuming as running, one that is pausing as stopping; anything else is Unknown.
State stateOf(std::uint32_t windowsState);

// How often a wait reads the state, and how long Restart (and the installer) give the
// service to stop and to start.
inline constexpr std::chrono::milliseconds kPollInterval{300};
inline constexpr std::chrono::seconds kStopLimit{20};
inline constexpr std::chrono::seconds kStartLimit{15};

// What Query found. `canControl`: the caller may start and stop the service, which is
// what the tray program needs to know before it offers to.
struct Queried {
  State state = State::Unknown;
  bool canControl = false;
  bool operator==(const Queried&) const = default;
};

// The state of the service VintrelAgent, asked with the least rights that tell it, so
// that it works without elevation. Never fails: what can't be found out is Unknown, a
// service that is gone (or marked for deletion) is NotInstalled.
Queried Query();

// What Restart did. `installed` is false when the service could not be opened, so
// nothing was restarted; `result` is then the failure to reach the service control
// manager, if that was the reason. When `installed` is true, `result` is the first
// failure of the stop, the start or the waits.
struct Restarted {
  bool installed = false;
  base::Result<void> result;
};

// Stops the service VintrelAgent (waiting up to kStopLimit), starts it and waits up to
// kStartLimit for it to run. Needs an administrator.
[[nodiscard]] Restarted Restart();

// ---- The rules, over the calls they make ----

// An open service: the calls that the waits and Restart make on it.
class serviceHandle {
 public:
  virtual ~serviceHandle() = default;
  // dwCurrentState, from QueryServiceStatusEx.
  [[nodiscard]] virtual base::Result<std::uint32_t> state() = 0;
  // Sends SERVICE_CONTROL_STOP; the error in Windows' words.
  [[nodiscard]] virtual base::Result<void> stop() = 0;
  // StartService with no arguments.
  [[nodiscard]] virtual base::Result<void> start() = 0;
};

// The time as the waits see it.
struct waitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// The steady clock and a real sleep.
const waitClock& systemClock();

// Reads the state at once and then every kPollInterval until it is `want` (a Windows
// state). Past the limit: "timed out waiting for the service", the service left as it
// is. A failed reading is returned as it came.
[[nodiscard]] base::Result<void> waitFor(serviceHandle& s, std::uint32_t want,
                                         std::chrono::milliseconds limit,
                                         const waitClock& clock = systemClock());

// waitFor SERVICE_RUNNING after a start, except that a service found stopped has given up
// starting (it was start pending when StartService returned): "the service stopped as it
// started" at once, instead of waiting out the limit.
[[nodiscard]] base::Result<void> waitForStart(serviceHandle& s, std::chrono::milliseconds limit,
                                              const waitClock& clock = systemClock());

// Sends the stop control unless the service is stopped (then it returns at once) or
// already stopping, and waits for it to stop. A service that is starting is first
// waited for until it runs or stops, since it refuses the stop control until then; one
// limit covers both waits.
[[nodiscard]] base::Result<void> stopAndWait(serviceHandle& s, std::chrono::milliseconds limit,
                                             const waitClock& clock = systemClock());

// The calls Query makes, in its order. A platform layer keeps the handles it opens and
// closes them in reverse order when it is destroyed.
class queryCalls {
 public:
  virtual ~queryCalls() = default;
  // OpenSCManager with SC_MANAGER_CONNECT only.
  virtual bool connect() = 0;
  // Opens the service with `access`: 0 when it opened, else the Windows error code.
  virtual std::uint32_t open(std::uint32_t access) = 0;
  // dwCurrentState of the service opened, from QueryServiceStatus; absent on failure.
  virtual std::optional<std::uint32_t> status() = 0;
};
Queried query(queryCalls& calls);

// The calls Restart makes on the service control manager.
class restartCalls {
 public:
  virtual ~restartCalls() = default;
  // OpenSCManager with SC_MANAGER_ALL_ACCESS.
  [[nodiscard]] virtual base::Result<void> connect() = 0;
  // The service opened with SERVICE_ALL_ACCESS, or null when it can't be.
  virtual std::unique_ptr<serviceHandle> open() = 0;
};
[[nodiscard]] Restarted restart(restartCalls& calls, const waitClock& clock = systemClock());

}  // namespace vintrel::service
