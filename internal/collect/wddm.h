// The WDDM reader: any vendor's GPUs as Windows' display-driver model lists them, joined
// by LUID with the GPU performance counters. The kernel graphics (D3DKMT) and PDH
// functions arrive bound, from gdi32.dll and pdh.dll on Windows, from stand-ins in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/collect/counters.h"
#include "internal/collect/pc.h"

namespace vintrel::collect {

// The D3DKMT records, as the Windows kernel graphics interface lays them out (the MinGW
// headers lack them).
struct d3dkmtAdapterInfo {  // D3DKMT_ADAPTERINFO
  std::uint32_t adapter;
  std::uint32_t luidLow;
  std::int32_t luidHigh;
  std::uint32_t numOfSources;
  std::int32_t precisePresentRegionsPreferred;
};
static_assert(sizeof(d3dkmtAdapterInfo) == 20);
struct d3dkmtEnumAdapters2 {    // D3DKMT_ENUMADAPTERS2
  std::uint32_t numAdapters;    // in: room in the array; out: adapters
  d3dkmtAdapterInfo* adapters;  // null to ask for the number only
};
struct d3dkmtQueryAdapterInfo {  // D3DKMT_QUERYADAPTERINFO
  std::uint32_t adapter;
  std::uint32_t type;
  void* privateDriverData;
  std::uint32_t privateDriverDataSize;
};
struct d3dkmtCloseAdapter {  // D3DKMT_CLOSEADAPTER
  std::uint32_t adapter;
};

// The query types and their answers' sizes in bytes.
constexpr std::uint32_t kmtqaiAdapterRegistryInfo = 8;  // four texts of 260 UTF-16 units
constexpr std::uint32_t kmtqaiGetSegmentSize = 3;       // three u64
constexpr std::uint32_t kmtqaiAdapterPerfDataCaps = 63;
constexpr std::uint32_t kmtqaiAdapterPerfData = 62;
constexpr std::uint32_t adapterRegistryInfoSize = 2080;
constexpr std::uint32_t segmentSizeInfoSize = 24;
constexpr std::uint32_t adapterPerfDataCapsSize = 40;
constexpr std::uint32_t adapterPerfDataSize = 64;

using ntStatus = std::int32_t;

// The gdi32 functions; each returns an NTSTATUS, 0 for success. enumAdapters2 is null
// when it could not be found, with the reason in enumAdapters2Missing (Wine's gdi32 lacks
// it); the other two are only skipped when missing.
struct d3dkmtCalls {
  ntStatus (*enumAdapters2)(d3dkmtEnumAdapters2* enumerate) = nullptr;
  std::optional<base::Error> enumAdapters2Missing;
  ntStatus (*queryAdapterInfo)(const d3dkmtQueryAdapterInfo* query) = nullptr;
  ntStatus (*closeAdapter)(const d3dkmtCloseAdapter* close) = nullptr;
};

// What the WDDM reader is built on: the D3DKMT functions, the PDH functions when pdh.dll
// loaded, and whatever keeps their libraries loaded.
struct wddmSystem {
  d3dkmtCalls kmt;
  std::optional<pdhCalls> pdh;
  std::shared_ptr<void> libraries;
};

// One adapter as read in one pass.
struct wddmAdapter {
  std::string luid;
  std::string name;               // empty when unknown
  std::uint64_t vram = 0;         // dedicated video memory in bytes, 0 when unknown
  std::uint32_t maxFanRPM = 0;    // 0 when unknown
  std::uint32_t deciCelsius = 0;  // 0 when unknown
  std::uint32_t fanRPM = 0;
  bool hasPerf = false;  // temperature and fan speed were read in this pass
  bool operator==(const wddmAdapter&) const = default;
};

// "0x<high>_0x<low>", each eight lower-case hexadecimal digits: the form the performance
// counters name the adapter in.
std::string luidText(std::int32_t high, std::uint32_t low);

// The fan's speed in percent of its top speed, whole, capped at 100; absent without a top
// speed.
std::optional<double> fanPercent(std::uint32_t rpm, std::uint32_t maxRPM);

// The report's GPUs: the adapters with at least 256 MiB of their own, each LUID once,
// without Microsoft's software renderer, joined with the counters' figures. With no
// adapter listed at all, the counters' adapters alone.
std::vector<report::GPU> wddmGPUs(std::span<const wddmAdapter> adapters, const loadMap& load,
                                  const usageMap& used, bool loadOK);

class wddm final : public GPUs {
 public:
  explicit wddm(wddmSystem sys);
  ~wddm() override;

  void Close() override;
  std::vector<report::GPU> Read() override;

  // The steps of Read and openWDDM. They run under the lock or before the reader is
  // shared.

  // The adapters of this pass, in Windows' order, each asked for its current performance
  // data and closed again.
  [[nodiscard]] base::Result<std::vector<wddmAdapter>> adapters();
  // The adapter of `info`, with the part that does not change read once per LUID.
  wddmAdapter describe(const d3dkmtAdapterInfo& info);
  // D3DKMTQueryAdapterInfo into `buffer`; true on success.
  bool queryAdapter(std::uint32_t adapter, std::uint32_t type, void* buffer, std::uint32_t size);

  bool hasPDH() const { return sys_.pdh.has_value(); }
  // Opens the counter query and adds both counters; one that cannot be added stays 0.
  void openCounters();
  counterFigures counters();
  // The valid instances of `counter`, and whether the counter answered at all.
  std::pair<std::vector<pdhSample>, bool> samples(void* counter);

  // The counter handles, null when missing.
  void* query() const { return query_; }
  void* engine() const { return engine_; }
  void* memory() const { return memory_; }

 private:
  void closeQuery();

  wddmSystem sys_;  // its libraries are released last
  std::mutex mu_;   // held by Read and Close throughout
  void* query_ = nullptr;
  void* engine_ = nullptr;
  void* memory_ = nullptr;
  std::map<std::string, wddmAdapter> static_;  // LUID text → name, memory size, top fan speed
};

// openWDDM's steps over `sys`: the reader when it finds a GPU to report, otherwise the
// reader closed and why.
[[nodiscard]] base::Result<std::unique_ptr<GPUs>> openWDDM(wddmSystem sys);

}  // namespace vintrel::collect
