// Acting for the user who is signed in: starting a program in that user's desktop session
// under the desktop shell's own token (the installer starts the tray program this way),
// and starting and stopping the agent's service with the rights its access list gives
// interactive users (the tray program's start and stop). The rules are portable and
// tested with recorded calls; session_windows.cpp makes the calls, and the native build's
// stand-ins find no desktop and no service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/service/state.h"

namespace vintrel::service {

// ---- Starting a program as the signed-in user ----

// What startAsSignedInUser gives when this session has no desktop shell.
inline constexpr std::string_view kNoDesktop =
    "no desktop here (signed in remotely?): the tray icon appears at the next sign-in";

// Starts the program at `path` (UTF-8) as the user who owns the desktop shell of this
// session, under a primary token duplicated from the shell's, with the command line
// "\"path\"" and the program's folder as its current directory. Does not wait for it.
// Errors: kNoDesktop; Windows' error unchanged for the steps up to the duplicated token;
// "couldn't start the tray app: <Windows' reason>" when the start itself fails.
[[nodiscard]] base::Result<void> startAsSignedInUser(std::string_view path);

// The calls startAsSignedInUser makes, in its order. A platform layer keeps the handles
// it opens (the shell's process, its token, the duplicated token) and closes them in
// reverse order when it is destroyed.
class shellCalls {
 public:
  virtual ~shellCalls() = default;
  // GetShellWindow: whether this session has a desktop shell.
  virtual bool shellWindow() = 0;
  // GetWindowThreadProcessId of that window: the shell's process id.
  [[nodiscard]] virtual base::Result<std::uint32_t> shellProcess() = 0;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, not inheritable).
  [[nodiscard]] virtual base::Result<void> openProcess(std::uint32_t pid) = 0;
  // OpenProcessToken(TOKEN_DUPLICATE).
  [[nodiscard]] virtual base::Result<void> openToken() = 0;
  // DuplicateTokenEx(0x18B, SecurityImpersonation, TokenPrimary).
  [[nodiscard]] virtual base::Result<void> duplicateToken() = 0;
  // CreateProcessWithTokenW with the duplicated token, logon flags 0, no creation flags,
  // no environment block and an empty STARTUPINFO; the new process's handles are closed
  // at once. The failure in Windows' words.
  [[nodiscard]] virtual base::Result<void> createProcess(std::string_view application,
                                                         std::string_view commandLine,
                                                         std::string_view directory) = 0;
};
[[nodiscard]] base::Result<void> startAsSignedInUser(shellCalls& calls, std::string_view path);

// The folder of a Windows path ("C:\Program Files\X\a.exe" gives "C:\Program
// Files\X", "C:\a.exe" gives "C:\"; either separator counts).
std::string windowsFolder(std::string_view path);

// ---- Starting and stopping the service for the user ----

namespace win {
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;  // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr std::uint32_t kServiceNotActive = 1062;       // ERROR_SERVICE_NOT_ACTIVE
}  // namespace win

// What a denied open gives: the user's rights come from the installer's access list.
inline constexpr std::string_view kOnlyAdministrator =
    "only an administrator can start or stop it on this PC (run vintrel-agent install again "
    "to allow it)";

// How long StartForUser and StopForUser wait for the service to run or to stop.
inline constexpr std::chrono::seconds kUserLimit{20};

// Starts the service VintrelAgent (one that already runs counts as started) and waits up
// to kUserLimit for it to run, with SERVICE_QUERY_STATUS and SERVICE_START only.
[[nodiscard]] base::Result<void> StartForUser();
// Stops the service VintrelAgent (one that is not running counts as stopped) and waits up
// to kUserLimit for it to stop, with SERVICE_QUERY_STATUS and SERVICE_STOP only.
[[nodiscard]] base::Result<void> StopForUser();

// An open service as the user's start and stop use it.
class userService {
 public:
  virtual ~userService() = default;
  // dwCurrentState, from QueryServiceStatus.
  [[nodiscard]] virtual base::Result<std::uint32_t> status() = 0;
  // StartService with no arguments: 0, or the Windows error code.
  virtual std::uint32_t start() = 0;
  // ControlService with SERVICE_CONTROL_STOP: 0, or the Windows error code.
  virtual std::uint32_t stop() = 0;
};

// The calls withUserHandle makes. A platform layer keeps the manager's handle and closes
// it when it is destroyed; a service it hands out closes its own handle.
class userCalls {
 public:
  virtual ~userCalls() = default;
  // OpenSCManager with SC_MANAGER_CONNECT; the failure in Windows' words.
  [[nodiscard]] virtual base::Result<void> connect() = 0;
  // OpenService VintrelAgent with `access`; null with `code` set on failure.
  virtual std::unique_ptr<userService> open(std::uint32_t access, std::uint32_t& code) = 0;
  // The error for a Windows error code, in Windows' words and carrying the code.
  virtual base::Error error(std::uint32_t code) = 0;
};

// Connects, opens the service with `access` (ERROR_ACCESS_DENIED gives
// kOnlyAdministrator, any other failure Windows' error), runs `op` on it and returns its
// result; the service is closed before the manager.
[[nodiscard]] base::Result<void> withUserHandle(
    userCalls& calls, std::uint32_t access,
    const std::function<base::Result<void>(userService&)>& op);

// waitFor's rule (a reading at once, then every kPollInterval, "timed out waiting for
// the service" past the limit) over QueryServiceStatus.
[[nodiscard]] base::Result<void> waitForUser(userService& s, std::uint32_t want,
                                             std::chrono::milliseconds limit,
                                             const waitClock& clock = systemClock());

// StartForUser and StopForUser over recorded calls.
[[nodiscard]] base::Result<void> startForUser(userCalls& calls,
                                              const waitClock& clock = systemClock());
[[nodiscard]] base::Result<void> stopForUser(userCalls& calls,
                                             const waitClock& clock = systemClock());

}  // namespace vintrel::service
