// The readers of this PC: what the collector asks of the host and GPU readers, and the
// GPU reader that finds nothing. Readers never fail and never log: a figure they cannot
// read is absent.
#pragma once

#include <vector>

#include "internal/report/report.h"

namespace vintrel::collect {

// The host's own figures: name, edition, processor, load, memory, uptime.
class Host {
 public:
  virtual ~Host() = default;
  virtual report::Host Read() = 0;
};

// The GPUs. Close releases what the reader holds and is safe to call more than once;
// Read gives one entry per GPU, possibly none, never an error.
class GPUs {
 public:
  virtual ~GPUs() = default;
  virtual void Close() = 0;
  virtual std::vector<report::GPU> Read() = 0;
};

// A GPU reader that finds no GPU.
class noGPUs final : public GPUs {
 public:
  void Close() override;
  std::vector<report::GPU> Read() override;
};

}  // namespace vintrel::collect
