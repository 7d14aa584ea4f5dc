#include "internal/service/lock.h"

#include <string>
#include <utility>

#include "internal/base/env.h"

namespace vintrel::service {

std::optional<std::uint32_t> lockHolderFromEnvironment() {
  auto v = base::lookupEnv(std::string(kLockHolderVariable));
  if (!v || v->empty() || v->size() > 9 ||
      v->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(*v));
}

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
