// The host reader's rules, apart from the Windows calls that feed them: the edition and
// processor-name rules, the load arithmetic over two GetSystemTimes samples, and the
// reader that puts them together over a hostSystem (the real one on Windows, recorded
// inputs in tests and benchmarks).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collect/pc.h"

namespace vintrel::collect {

// One GetSystemTimes reading; each figure counts 100-nanosecond intervals summed over all
// processors. Windows counts idle time inside kernel time.
struct systemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// The two figures of GlobalMemoryStatusEx the reader uses, in bytes.
struct memoryFigures {
  std::uint64_t totalPhys = 0;
  std::uint64_t availPhys = 0;
};

// The Windows calls of the host reader, one per source, so that each can fail alone.
class hostSystem {
 public:
  virtual ~hostSystem() = default;
  // The string values `names` of the key `subkey` under HKEY_LOCAL_MACHINE, in order;
  // one is absent when it is missing or not a REG_SZ or REG_EXPAND_SZ. The whole is
  // absent when the key cannot be opened.
  virtual std::optional<std::vector<std::optional<std::string>>> machineStrings(
      std::string_view subkey, std::span<const std::string_view> names) = 0;
  // The physical DNS host name; empty when it cannot be read.
  virtual std::string hostname() = 0;
  virtual std::optional<systemTimes> times() = 0;
  virtual std::optional<memoryFigures> memory() = 0;
  // Milliseconds since the system started (GetTickCount64); 0 means no figure.
  virtual std::uint64_t tickCount() = 0;
};

// The edition from the values of "SOFTWARE\Microsoft\Windows NT\CurrentVersion":
// absent without a product name; "Windows 10" becomes "Windows 11" (first occurrence
// only) from build 22000 on, since Windows 11 kept the old product name; a non-empty
// display version is appended after a blank.
std::optional<std::string> windowsName(std::optional<std::string> productName,
                                       const std::optional<std::string>& buildNumber,
                                       const std::optional<std::string>& displayVersion);

// The processor name with every run of white space (ASCII or Unicode) made one blank and
// none at either end. Vendors pad ProcessorNameString to a fixed width.
std::string processorName(std::string_view registryText);

// The previous CPU sample.
struct cpuSample {
  std::uint64_t idle = 0;  // idle time
  std::uint64_t all = 0;   // kernel + user time
  bool primed = false;     // false until a sample has been stored
};

// The load in percent of all processors since `prev`, to one decimal place (halves
// upward), and `now` stored in `prev`. No figure for the first sample, when the total
// has not grown, or when idle time went backwards (counters reset).
std::optional<double> cpuLoad(cpuSample& prev, const systemTimes& now);

// The host reader over `sys`. The edition and processor name are read once, when it is
// made; the other figures afresh on every Read.
class windowsHost final : public Host {
 public:
  windowsHost(std::unique_ptr<hostSystem> sys, std::optional<std::string> os,
              std::optional<std::string> cpuModel);
  report::Host Read() override;

 private:
  friend std::unique_ptr<Host> newHost(std::unique_ptr<hostSystem> sys);
  // The load since the previous call (the first call only stores a sample).
  std::optional<double> cpu();

  std::unique_ptr<hostSystem> sys_;
  std::mutex mu_;  // guards sample_
  const std::optional<std::string> os_;
  const std::optional<std::string> cpuModel_;
  cpuSample sample_;
};

// NewHost's steps over `sys`: the edition, the processor name, then one CPU sample that
// only primes the load.
std::unique_ptr<Host> newHost(std::unique_ptr<hostSystem> sys);

}  // namespace vintrel::collect
