/*
 * Settles on one GPU reader by trying NVML first and the other reader second. The caller gets
 * either a working reader without a reason, or a noGPUs whose reason joins both failures.
 */
#include "internal/collect/gpus.h"

#include <string>
#include <utility>

namespace vintrel::collect {

GPUChoice chooseGPUs(const std::function<GPUChoice()>& openNVML,
                     const std::function<base::Result<std::unique_ptr<GPUs>>()>& openWDDM,
                     std::string_view other) {
  GPUChoice nvidia = openNVML();
  std::optional<base::Error> reason = std::move(nvidia.reason);
  if (!reason) {
    // A started NVML that lists no GPU counts as a failure, so the other reader still gets its
    // turn.
    if (!nvidia.reader->Read().empty()) return {std::move(nvidia.reader), std::nullopt};
    reason = base::Error("NVML found no NVIDIA GPU");
  }
  // Shuts NVML down again if it started, and lets its library go before WDDM is tried.
  nvidia.reader->Close();
  nvidia.reader.reset();
  base::Result<std::unique_ptr<GPUs>> windows = openWDDM();
  if (windows) return {std::move(*windows), std::nullopt};
  return {std::make_unique<noGPUs>(),
          base::Error("NVIDIA: " + reason->text() + "; " + std::string(other) + ": " +
                      windows.error().text())};
}

}  // namespace vintrel::collect
