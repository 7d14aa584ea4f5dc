#include "cmd/vintrel-agent/sleep.h"

namespace vintrel::cmd {

// A console on Windows gets no power events: only the service does.
std::unique_ptr<SleepWatch> watchSleep(SleepEvents) { return nullptr; }

const std::size_t kRunEvents = 1;

}  // namespace vintrel::cmd
