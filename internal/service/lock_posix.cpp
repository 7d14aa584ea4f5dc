#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/service/lock.h"

namespace vintrel::service {
namespace {

// The native build installs nothing machine-wide: one lock per process stands in.
std::timed_mutex& processLock() {
  static std::timed_mutex* m = new std::timed_mutex;
  return *m;
}

}  // namespace

const lockSystem& systemLock() {
  static const lockSystem* sys = new lockSystem{
      .acquire =
          [](std::chrono::milliseconds wait) -> base::Result<std::optional<std::function<void()>>> {
        if (!processLock().try_lock_for(wait)) return std::nullopt;
        return std::function<void()>([] { processLock().unlock(); });
      },
      .holder = lockHolderFromEnvironment,
      .parent = []() -> std::optional<std::uint32_t> {
        return static_cast<std::uint32_t>(::getppid());
      },
      .markHolder =
          [] {
            const std::string name(kLockHolderVariable);
            ::setenv(name.c_str(), std::to_string(::getpid()).c_str(), 1);
            return std::function<void()>([name] { ::unsetenv(name.c_str()); });
          },
  };
  return *sys;
}

}  // namespace vintrel::service
