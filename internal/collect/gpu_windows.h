// The GPU readers' Windows halves: NVML from nvml.dll, and the D3DKMT and PDH functions
// of the WDDM reader, all bound late so the import table names only KnownDLLs.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/collect/readers.h"
#include "internal/collect/wddm.h"

namespace vintrel::collect {

// nvml.dll from the system folder, else from the NVIDIA folder under ProgramFiles (never
// from beside the program), its functions bound and NVML started. On an error the reader
// is a noGPUs, or the NVML reader that did not start (which the caller closes).
[[nodiscard]] GPUChoice openNVML();

// gdi32's D3DKMT functions and, when pdh.dll loads, the PDH functions.
wddmSystem systemWDDM();

// openWDDM over the system's functions.
[[nodiscard]] base::Result<std::unique_ptr<GPUs>> openWDDM();

}  // namespace vintrel::collect
