#include "internal/service/lock.h"

#include <utility>

namespace vintrel::service {

base::Result<InstallLock> holdInstallLock(const lockSystem& sys, bool forChildren) {
  const std::optional<std::uint32_t> holder = sys.holder();
  const bool parentHolds = holder && *holder != 0 && sys.parent() == holder;
  // Under the parent's lock: it must be held by someone right now, else the variable is
  // a left-over and this run takes the lock like any other.
  auto taken = sys.acquire(parentHolds ? std::chrono::milliseconds(0) : kInstallLockWait);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) {
    if (parentHolds) return InstallLock();
    return base::fail(std::string(kAnotherInstall));
  }
  std::function<void()> release = std::move(**taken);
  if (forChildren) {
    std::function<void()> unmark = sys.markHolder();
    return InstallLock([release = std::move(release), unmark = std::move(unmark)] {
      unmark();
      release();
    });
  }
  return InstallLock(std::move(release));
}

base::Result<InstallLock> HoldInstallLock(bool forChildren) {
  return holdInstallLock(systemLock(), forChildren);
}

}  // namespace vintrel::service
