#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/base/env.h"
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
      .holder = []() -> std::optional<std::uint32_t> {
        auto v = base::lookupEnv(std::string(kLockHolderVariable));
        if (!v || v->empty() || v->size() > 9 ||
            v->find_first_not_of("0123456789") != std::string::npos) {
          return std::nullopt;
        }
        return static_cast<std::uint32_t>(std::stoul(*v));
      },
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
