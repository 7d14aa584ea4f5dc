// The NVML reader: NVIDIA GPUs through the NVIDIA Management Library that comes with the
// driver. The library's functions arrive bound (from nvml.dll on Windows, from a
// substitute in tests), so the start, loss and retry rules and the conversions are the
// same code everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/collect/pc.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

// The library's own types and values.
using nvmlDevice = void*;  // an opaque handle
struct nvmlUtilization {
  std::uint32_t gpu;     // percent
  std::uint32_t memory;  // percent
};
struct nvmlMemory {
  std::uint64_t total;  // bytes
  std::uint64_t free;
  std::uint64_t used;
};
constexpr int nvmlSuccess = 0;
constexpr int nvmlErrorUninitialized = 1;
constexpr int nvmlErrorGPUIsLost = 15;
constexpr int nvmlTemperatureGPU = 0;
constexpr std::size_t nvmlDriverVersionSize = 80;
constexpr std::size_t nvmlDeviceNameSize = 96;
// Devices read per report: the report holds at most this many from NVML.
constexpr unsigned nvmlMaxDevices = 8;
// How long a failed start keeps the reader from starting NVML again.
constexpr std::chrono::seconds nvmlRetryAfter{60};

// The twelve functions of the library the reader calls; each returns an NVML code, 0 for
// success.
struct nvmlProcs {
  int (*init)() = nullptr;
  int (*shutdown)() = nullptr;
  int (*systemGetDriverVersion)(char* buf, unsigned size) = nullptr;
  int (*deviceGetCount)(unsigned* count) = nullptr;
  int (*deviceGetHandleByIndex)(unsigned index, nvmlDevice* device) = nullptr;
  int (*deviceGetName)(nvmlDevice device, char* buf, unsigned size) = nullptr;
  int (*deviceGetUtilizationRates)(nvmlDevice device, nvmlUtilization* rates) = nullptr;
  int (*deviceGetMemoryInfo)(nvmlDevice device, nvmlMemory* memory) = nullptr;
  int (*deviceGetTemperature)(nvmlDevice device, int sensor, unsigned* celsius) = nullptr;
  int (*deviceGetPowerUsage)(nvmlDevice device, unsigned* milliwatts) = nullptr;
  int (*deviceGetEnforcedPowerLimit)(nvmlDevice device, unsigned* milliwatts) = nullptr;
  int (*deviceGetFanSpeed)(nvmlDevice device, unsigned* percent) = nullptr;
};

// Calls f(name, slot) for each function, with the library's export name, in the order
// they are bound.
template <class F>
void forEachNVMLProc(nvmlProcs& p, F&& f) {
  f("nvmlInit_v2", p.init);
  f("nvmlShutdown", p.shutdown);
  f("nvmlSystemGetDriverVersion", p.systemGetDriverVersion);
  f("nvmlDeviceGetCount_v2", p.deviceGetCount);
  f("nvmlDeviceGetHandleByIndex_v2", p.deviceGetHandleByIndex);
  f("nvmlDeviceGetName", p.deviceGetName);
  f("nvmlDeviceGetUtilizationRates", p.deviceGetUtilizationRates);
  f("nvmlDeviceGetMemoryInfo", p.deviceGetMemoryInfo);
  f("nvmlDeviceGetTemperature", p.deviceGetTemperature);
  f("nvmlDeviceGetPowerUsage", p.deviceGetPowerUsage);
  f("nvmlDeviceGetEnforcedPowerLimit", p.deviceGetEnforcedPowerLimit);
  f("nvmlDeviceGetFanSpeed", p.deviceGetFanSpeed);
}

// Milliwatts as watts with one decimal, and as whole watts (halves away from zero).
double powerWatts(std::uint32_t milliwatts);
double powerLimitWatts(std::uint32_t milliwatts);

// The text of a fixed-size buffer: the bytes before the first zero, or all of them.
std::string bufferText(const char* buf, std::size_t size);

// Where the driver installs nvml.dll besides the system folder: ProgramFiles\NVIDIA
// Corporation\NVSMI\nvml.dll. Absent when ProgramFiles is unset or not an absolute path,
// since a relative one would be looked up from the current folder.
std::optional<std::string> nvidiaLibraryPath(const std::optional<std::string>& programFiles);

// The NVML reader. It starts NVML again after NVML reports itself uninitialised or a GPU
// lost: at once, then at most once a minute while starts fail.
class nvml final : public GPUs {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;

  // `library` keeps the functions' library loaded; `now` is a monotonic clock.
  nvml(nvmlProcs procs, std::shared_ptr<void> library, clock now);
  ~nvml() override;

  void Close() override;
  std::vector<report::GPU> Read() override;

  // Starts NVML and records the outcome. Runs under the lock or before the reader is
  // shared.
  void init();
  // The error of the last start, absent when it succeeded.
  std::optional<base::Error> initErr() const;

 private:
  void lost(int rc);
  report::GPU device(unsigned index, nvmlDevice handle);

  std::shared_ptr<void> library_;  // released last
  mutable std::mutex mu_;          // held by Read and Close throughout
  bool ready_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastTry_;  // absent: retry at once
  std::optional<std::string> driver_;
  nvmlProcs procs_;
  std::optional<base::Error> initErr_;
  clock now_;
};

// openNVML's steps once the library is loaded and its functions bound: make the reader
// and start NVML. The error is the start's; the caller closes the reader then.
GPUChoice startNVML(const nvmlProcs& procs, std::shared_ptr<void> library, nvml::clock now);

}  // namespace vintrel::collect
