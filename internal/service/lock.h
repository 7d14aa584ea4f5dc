// The one machine-wide lock that install, uninstall and the update runner hold for their
// whole work, so that two of them never swap, delete or roll back each other's files. A
// second one waits a short while, then says that another is running. The update runner's
// own `install` children run under the runner's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vintrel::service {

// How long a second install, uninstall or update waits for the first one.
inline constexpr std::chrono::seconds kInstallLockWait{10};
// The named mutex; creating a name in the Global namespace needs an administrator or a
// service, so an ordinary user can't make it first.
inline constexpr std::string_view kInstallLockName = "Global\\VintrelAgentInstall";
// Only the system and administrators may open it.
inline constexpr std::string_view kInstallLockSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Set by the update runner, while it holds the lock, to its own process id: its `install`
// children then work under its lock instead of waiting for it.
inline constexpr std::string_view kLockHolderVariable = "VINTREL_AGENT_LOCK_HOLDER";

// Holds the lock until it is dropped. An empty one holds nothing (its parent does).
class InstallLock {
 public:
  InstallLock() = default;
  explicit InstallLock(std::function<void()> release) : release_(std::move(release)) {}
  InstallLock(InstallLock&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  InstallLock& operator=(InstallLock&& o) noexcept {
    if (this != &o) {
      drop();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() { drop(); }
  bool holds() const { return static_cast<bool>(release_); }

 private:
  void drop() {
    if (release_) std::exchange(release_, nullptr)();
  }
  std::function<void()> release_;
};

// The error of a second one that waited in vain.
inline constexpr std::string_view kAnotherInstall =
    "another install, uninstall or update of the agent is running: wait until it has "
    "finished, then try again";

// What taking the lock reaches.
struct lockSystem {
  // Waits up to `wait` for the lock: its release when it was taken (also when its last
  // holder ended without releasing it), absent when another holds it still.
  std::function<base::Result<std::optional<std::function<void()>>>(std::chrono::milliseconds)>
      acquire;
  // kLockHolderVariable as a process id; absent when unset or not a number.
  std::function<std::optional<std::uint32_t>()> holder;
  // The process that started this one; absent when it can't be found.
  std::function<std::optional<std::uint32_t>()> parent;
  // Sets kLockHolderVariable to this process's id and gives what puts it back.
  std::function<std::function<void()>()> markHolder;
};
const lockSystem& systemLock();

// kLockHolderVariable of this process's environment as a process id; absent when unset or
// not a number. Both platforms' `holder`.
std::optional<std::uint32_t> lockHolderFromEnvironment();

// Takes the lock, waiting up to kInstallLockWait. A process whose parent holds it and
// names itself in kLockHolderVariable works under the parent's lock (an empty lock);
// when nobody holds the lock, that variable means nothing and the lock is taken as
// usual. `forChildren`: while held, kLockHolderVariable names this process.
[[nodiscard]] base::Result<InstallLock> holdInstallLock(const lockSystem& sys, bool forChildren);
[[nodiscard]] base::Result<InstallLock> HoldInstallLock(bool forChildren = false);

}  // namespace vintrel::service
