#include "internal/service/session.h"

#include <string>

namespace vintrel::service {
namespace {

// Windows denies an open if any requested right is missing, so each operation asks only for what
// it uses.
inline constexpr std::uint32_t kQueryAndStart = win::kQueryStatus | win::kStart;  // 0x14
inline constexpr std::uint32_t kQueryAndStop = win::kQueryStatus | win::kStop;    // 0x24

// waitFor reads through serviceHandle; the user's service reads with QueryServiceStatus.
class statusReader final : public serviceHandle {
 public:
  explicit statusReader(userService& s) : s_(s) {}
  base::Result<std::uint32_t> state() override { return s_.status(); }
  base::Result<void> stop() override { return base::fail("not used"); }
  base::Result<void> start() override { return base::fail("not used"); }

 private:
  userService& s_;
};

}  // namespace

base::Result<void> withUserHandle(userCalls& calls, std::uint32_t access,
                                  const std::function<base::Result<void>(userService&)>& op) {
  if (auto c = calls.connect(); !c) return c;
  std::uint32_t code = 0;
  std::unique_ptr<userService> s = calls.open(access, code);
  if (!s) {
    if (code == win::kAccessDenied) return base::fail(std::string(kOnlyAdministrator));
    return base::fail(calls.error(code));
  }
  // `s` is still alive while op runs and closes afterwards, also when op fails.
  return op(*s);
}

base::Result<void> waitForUser(userService& s, std::uint32_t want, std::chrono::milliseconds limit,
                               const waitClock& clock) {
  statusReader r(s);
  return waitFor(r, want, limit, clock);
}

base::Result<void> startForUser(userCalls& calls, const waitClock& clock) {
  return withUserHandle(calls, kQueryAndStart, [&](userService& s) -> base::Result<void> {
    std::uint32_t code = s.start();
    // 1056 doesn't end the work: the wait must still read the running state before this succeeds.
    if (code != 0 && code != win::kServiceAlreadyRunning) return base::fail(calls.error(code));
    return waitForUser(s, win::kRunning, kUserLimit, clock);
  });
}

base::Result<void> stopForUser(userCalls& calls, const waitClock& clock) {
  return withUserHandle(calls, kQueryAndStop, [&](userService& s) -> base::Result<void> {
    std::uint32_t code = s.stop();
    if (code != 0 && code != win::kServiceNotActive) return base::fail(calls.error(code));
    return waitForUser(s, win::kStopped, kUserLimit, clock);
  });
}

}  // namespace vintrel::service

namespace vintrel::service {

std::string windowsFolder(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    // "C:b.exe" gives "C:", while a bare "b.exe" gives ".".
    if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2));
    return ".";
  }
  std::string_view dir = path.substr(0, cut);
  // The root keeps its separator: "C:\" and "\" are folders, "C:" and "" are not.
  if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir = path.substr(0, cut + 1);
  return std::string(dir);
}

base::Result<void> startAsSignedInUser(shellCalls& calls, std::string_view path) {
  if (!calls.shellWindow()) return base::fail(std::string(kNoDesktop));
  auto pid = calls.shellProcess();
  if (!pid) return std::unexpected(pid.error());
  if (auto r = calls.openProcess(*pid); !r) return r;
  if (auto r = calls.openToken(); !r) return r;
  if (auto r = calls.duplicateToken(); !r) return r;
  if (path.find('\0') != std::string_view::npos) {
    return base::fail("the program's path holds a NUL character");
  }
  std::string commandLine;
  commandLine.reserve(path.size() + 2);
  commandLine.append(1, '"').append(path).append(1, '"');
  if (auto r = calls.createProcess(path, commandLine, windowsFolder(path)); !r) {
    return base::fail(base::wrap("couldn't start the tray app", r.error()));
  }
  return {};
}

}  // namespace vintrel::service
