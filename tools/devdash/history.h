// Each PC's load over the last hour, for the page's plot: one sample per accepted
// report, held in memory and seeded from the reports the store kept. Bounded in time
// (the last hour) and in count, whatever pace a PC reports at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/devdash/store.h"

namespace vintrel::devdash {

struct Sample {
  Seconds at = 0;
  std::optional<double> cpu;  // the host's load, percent
  std::optional<double> gpu;  // the mean load of the GPUs that gave one, percent
};

// The sample of one report body (an accepted report: its members are where the check
// put them); the load figures are absent where the report has none.
Sample sampleOf(Seconds at, std::string_view body);

class History {
 public:
  static constexpr Seconds kSpan = 3600;
  // At most this many samples per PC: an hour at the agent's fastest pace (2 s).
  static constexpr std::size_t kMaxSamples = 1800;

  // Adds a sample; those older than an hour before it, and the oldest beyond the
  // count, are dropped. A sample older than the newest one kept is ignored.
  void add(std::int64_t pc, Sample s);
  // The PC's samples from the last hour before `now`, oldest first.
  std::vector<Sample> samples(std::int64_t pc, Seconds now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, std::deque<Sample>> byPC_;
};

}  // namespace vintrel::devdash
