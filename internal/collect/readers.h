// Making the PC's readers: the host reader and the GPU reader chosen once for the life of
// the reporting loop, from Windows' own sources on Windows and from /proc, sysfs and the
// NVIDIA library on Linux.
#pragma once

#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/collect/pc.h"

namespace vintrel::collect {

// The host reader. It never fails: a figure it cannot read is left out of each report.
std::unique_ptr<Host> NewHost();

// A GPU reader and, when no reader that reads anything was found, why not.
struct GPUChoice {
  std::unique_ptr<GPUs> reader;       // never null; at worst a noGPUs
  std::optional<base::Error> reason;  // absent when a real reader was chosen
};

// NVML when it finds an NVIDIA GPU, else WDDM when Windows lists a GPU with its own
// memory (on Linux: AMD GPUs of the amdgpu driver), else noGPUs with both reasons. The
// caller closes the reader when done.
[[nodiscard]] GPUChoice OpenGPUs();

}  // namespace vintrel::collect
