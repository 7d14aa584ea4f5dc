#include <windows.h>

#include <chrono>
#include <memory>
#include <type_traits>

#include "internal/base/env.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/collect/gpu_windows.h"
#include "internal/collect/nvml.h"

namespace vintrel::collect {

namespace {

// The driver's installer puts nvml.dll in the system folder; older drivers only in
// their own folder, which is loaded by full path (its dependents then come from that
// folder or the system folder, never from the search path).
base::Result<base::UniqueModule> loadNVML() {
  if (auto m = base::loadSystemLibrary(L"nvml.dll")) return m;
  if (auto path = nvidiaLibraryPath(base::lookupEnv("ProgramFiles"))) {
    HMODULE m = ::LoadLibraryExW(base::widen(*path).c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m != nullptr) return base::UniqueModule(m);
  }
  return base::fail("no NVIDIA driver (nvml.dll not found)");
}

}  // namespace

GPUChoice openNVML() {
  base::Result<base::UniqueModule> dll = loadNVML();
  if (!dll) return {std::make_unique<noGPUs>(), dll.error()};
  nvmlProcs procs;
  std::optional<base::Error> missing;
  forEachNVMLProc(procs, [&](const char* name, auto& slot) {
    if (missing) return;
    auto fn = base::bind<std::remove_reference_t<decltype(slot)>>(dll->get(), name);
    if (!fn) {
      missing = base::wrap(std::string("nvml.dll has no ") + name, fn.error());
      return;
    }
    slot = *fn;
  });
  if (missing) return {std::make_unique<noGPUs>(), *missing};
  return startNVML(procs, std::make_shared<base::UniqueModule>(std::move(*dll)),
                   [] { return std::chrono::steady_clock::now(); });
}

}  // namespace vintrel::collect
