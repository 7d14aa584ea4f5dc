/*
 * Supplies OpenGPUs on Windows by handing chooseGPUs the real NVML and WDDM openers.
 */
#include "internal/collect/gpu_windows.h"
#include "internal/collect/gpus.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

GPUChoice OpenGPUs() {
  // openWDDM is overloaded, so a lambda picks the form without arguments.
  return chooseGPUs([] { return openNVML(); }, [] { return openWDDM(); });
}

}  // namespace vintrel::collect
