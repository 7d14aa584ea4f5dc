// The machine's sleep and wake as the reporting loop's events, where the platform tells
// a console program of them: on Linux through logind's PrepareForSleep signal, holding a
// delay inhibitor so the "sleeping" report can go out first. On Windows the service's
// power events do this, and a console has none.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vintrel::cmd {

// While it lives, `onSleep` runs when the machine is about to sleep and `onWake` when it
// has woken. Each runs on the watch's own thread.
class SleepWatch {
 public:
  virtual ~SleepWatch() = default;
};

struct SleepEvents {
  std::function<void()> onSleep;
  std::function<void()> onWake;
  // How long the machine is held back after onSleep, for the sleeping report.
  std::chrono::milliseconds hold{1600};
};

// The watch, or null where there is none (no system bus, no logind, or Windows).
std::unique_ptr<SleepWatch> watchSleep(SleepEvents events);

// Room in run's event queue: a Stop, and sleeps and wakes besides.
extern const std::size_t kRunEvents;

}  // namespace vintrel::cmd
