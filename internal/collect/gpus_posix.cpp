/*
 * Gives platforms without a GPU reader a noGPUs and a fixed reason.
 */
#include <memory>

#include "internal/collect/readers.h"

namespace vintrel::collect {

GPUChoice OpenGPUs() {
  return {std::make_unique<noGPUs>(), base::Error("no GPU reader on this platform")};
}

}  // namespace vintrel::collect
