#include <dlfcn.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/collect/gpus.h"
#include "internal/collect/linux.h"
#include "internal/collect/nvml.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

namespace {

constexpr const char* kNVMLName = "libnvidia-ml.so.1";

// The driver's library by its name alone, so the loader takes it from the system's
// library folders (and LD_LIBRARY_PATH), never from beside the program or the current
// folder.
GPUChoice openNVML() {
  void* handle = ::dlopen(kNVMLName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return {std::make_unique<noGPUs>(),
            base::Error("no NVIDIA driver (" + std::string(kNVMLName) + " not found)")};
  }
  std::shared_ptr<void> library(handle, [](void* h) { ::dlclose(h); });
  nvmlProcs procs;
  std::optional<base::Error> missing;
  forEachNVMLProc(procs, [&](const char* name, auto& slot) {
    if (missing) return;
    ::dlerror();
    void* fn = ::dlsym(handle, name);
    if (fn == nullptr) {
      const char* why = ::dlerror();
      missing = base::wrap(std::string(kNVMLName) + " has no " + name,
                           base::Error(why != nullptr ? why : "no such symbol"));
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(fn);
  });
  if (missing) return {std::make_unique<noGPUs>(), *missing};
  return startNVML(procs, std::move(library), [] { return std::chrono::steady_clock::now(); });
}

}  // namespace

GPUChoice linuxGPUs(const std::string& root) {
  return chooseGPUs([] { return openNVML(); }, [&root] { return openAMD(root); }, "AMD");
}

GPUChoice OpenGPUs() { return linuxGPUs("/"); }

}  // namespace vintrel::collect
