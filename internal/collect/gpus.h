// The GPU reader choice, apart from the readers it chooses between, so the order of
// attempts and the reasons can be tested with stand-ins.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

// OpenGPUs' steps: NVML when its first Read gives a GPU; otherwise NVML closed and WDDM
// when it opens; otherwise noGPUs with "NVIDIA: <why>; Windows: <why>".
[[nodiscard]] GPUChoice chooseGPUs(
    const std::function<GPUChoice()>& openNVML,
    const std::function<base::Result<std::unique_ptr<GPUs>>()>& openWDDM);

}  // namespace vintrel::collect
