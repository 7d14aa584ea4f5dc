// The GPU reader choice, apart from the readers it chooses between, so the order of
// attempts and the reasons can be tested with stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

// OpenGPUs' steps: NVML when its first Read gives a GPU; otherwise NVML closed and the
// other reader (WDDM on Windows, AMD on Linux) when it opens; otherwise noGPUs with
// "NVIDIA: <why>; <other>: <why>", where <other> is "Windows" unless given.
[[nodiscard]] GPUChoice chooseGPUs(
    const std::function<GPUChoice()>& openNVML,
    const std::function<base::Result<std::unique_ptr<GPUs>>()>& openWDDM,
    std::string_view other = "Windows");

}  // namespace vintrel::collect
