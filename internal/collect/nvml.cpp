/*
 * Turns NVML calls into GPU reports and keeps the library's start, loss and retry state. Read
 * takes the lock, starts NVML if it isn't ready and the retry wait allows it, then asks for the
 * device count and a handle per index, and device fills one report from each handle. A code that
 * means NVML or a GPU was lost clears the ready flag, so the following Read starts again. Close
 * shares that lock and flag, so shutdown can't run in the middle of a Read.
 */
#include "internal/collect/nvml.h"

#include <array>
#include <cstring>
#include <utility>

namespace vintrel::collect {

// Integer division after adding half a step does the rounding: 123456 mW gives 1235 tenths, so
// 123.5 W. The sum is 64-bit because adding to a value near the 32-bit maximum would wrap.
double powerWatts(std::uint32_t milliwatts) {
  return static_cast<double>((std::uint64_t{milliwatts} + 50) / 100) / 10;
}

double powerLimitWatts(std::uint32_t milliwatts) {
  return static_cast<double>((std::uint64_t{milliwatts} + 500) / 1000);
}

std::string bufferText(const char* buf, std::size_t size) {
  const void* zero = std::memchr(buf, 0, size);
  return std::string(buf, zero != nullptr ? static_cast<const char*>(zero) - buf : size);
}

std::optional<std::string> nvidiaLibraryPath(const std::optional<std::string>& programFiles) {
  if (!programFiles) return std::nullopt;
  std::string_view dir = *programFiles;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // Setting bit 0x20 folds ASCII capitals to lower case. "C:" and "C:dir" fail here, as both
  // depend on a current folder.
  const bool drive = dir.size() >= 3 && ((dir[0] | 0x20) >= 'a' && (dir[0] | 0x20) <= 'z') &&
                     dir[1] == ':' && sep(dir[2]);
  const bool unc = dir.size() >= 3 && sep(dir[0]) && sep(dir[1]) && !sep(dir[2]);
  // Past this check the path holds a character that isn't a separator, so the trimming loop below
  // stops before the view is empty: "C:\" becomes "C:".
  if (!drive && !unc) return std::nullopt;
  while (sep(dir.back())) dir.remove_suffix(1);
  return std::string(dir) + "\\NVIDIA Corporation\\NVSMI\\nvml.dll";
}

nvml::nvml(nvmlProcs procs, std::shared_ptr<void> library, clock now)
    : library_(std::move(library)), procs_(procs), now_(std::move(now)) {}

nvml::~nvml() { Close(); }

void nvml::Close() {
  std::lock_guard lock(mu_);
  if (!ready_) return;
  procs_.shutdown();
  ready_ = false;
}

std::optional<base::Error> nvml::initErr() const {
  std::lock_guard lock(mu_);
  return initErr_;
}

void nvml::init() {
  // Set before the attempt, so a failed start also begins the wait.
  lastTry_ = now_();
  if (int rc = procs_.init(); rc != nvmlSuccess) {
    initErr_ = base::Error("NVML didn't start (error " + std::to_string(rc) + ")");
    return;
  }
  ready_ = true;
  initErr_.reset();
  std::array<char, nvmlDriverVersionSize> version{};
  if (procs_.systemGetDriverVersion(version.data(), version.size()) == nvmlSuccess) {
    driver_ = bufferText(version.data(), version.size());
  }
}

void nvml::lost(int rc) {
  if (rc != nvmlErrorUninitialized && rc != nvmlErrorGPUIsLost) return;
  ready_ = false;
  // Without this, a loss within a minute of the last start would have to wait out the rest of it.
  lastTry_.reset();
}

std::vector<report::GPU> nvml::Read() {
  std::lock_guard lock(mu_);
  if (!ready_) {
    if (lastTry_ && now_() - *lastTry_ < nvmlRetryAfter) return {};
    init();
    if (!ready_) return {};
  }
  unsigned count = 0;
  if (int rc = procs_.deviceGetCount(&count); rc != nvmlSuccess) {
    lost(rc);
    return {};
  }
  std::vector<report::GPU> gpus;
  for (unsigned i = 0; i < count && i < nvmlMaxDevices; ++i) {
    nvmlDevice handle = nullptr;
    if (int rc = procs_.deviceGetHandleByIndex(i, &handle); rc != nvmlSuccess) {
      // The other GPUs are still read; a lost one restarts NVML at the next Read.
      lost(rc);
      // Later GPUs keep their NVML index: if 1 fails, the list holds 0 and 2.
      continue;
    }
    gpus.push_back(device(i, handle));
  }
  return gpus;
}

// Each query stands alone: one that fails leaves its field as it was and the rest are still asked.
report::GPU nvml::device(unsigned index, nvmlDevice handle) {
  report::GPU g;
  g.index = index;
  g.name = "NVIDIA GPU";
  g.driver = driver_;
  std::array<char, nvmlDeviceNameSize> name{};
  if (procs_.deviceGetName(handle, name.data(), name.size()) == nvmlSuccess) {
    g.name = bufferText(name.data(), name.size());
  }
  if (nvmlUtilization u{}; procs_.deviceGetUtilizationRates(handle, &u) == nvmlSuccess) {
    g.loadPercent = u.gpu;
  }
  if (nvmlMemory m{}; procs_.deviceGetMemoryInfo(handle, &m) == nvmlSuccess) {
    g.memUsedBytes = m.used;
    g.memTotalBytes = m.total;
  }
  if (unsigned t = 0; procs_.deviceGetTemperature(handle, nvmlTemperatureGPU, &t) == nvmlSuccess) {
    g.temperatureC = t;
  }
  if (unsigned mw = 0; procs_.deviceGetPowerUsage(handle, &mw) == nvmlSuccess) {
    g.powerWatts = powerWatts(mw);
  }
  if (unsigned mw = 0; procs_.deviceGetEnforcedPowerLimit(handle, &mw) == nvmlSuccess) {
    g.powerLimitWatts = powerLimitWatts(mw);
  }
  if (unsigned fan = 0; procs_.deviceGetFanSpeed(handle, &fan) == nvmlSuccess) {
    g.fanPercent = fan;
  }
  return g;
}

GPUChoice startNVML(const nvmlProcs& procs, std::shared_ptr<void> library, nvml::clock now) {
  auto reader = std::make_unique<nvml>(procs, std::move(library), std::move(now));
  reader->init();
  std::optional<base::Error> err = reader->initErr();
  return {std::move(reader), std::move(err)};
}

}  // namespace vintrel::collect
