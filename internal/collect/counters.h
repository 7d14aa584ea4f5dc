// The GPU performance counters the WDDM reader takes load and memory in use from: the
// PDH functions it calls, and the pure aggregation of counter instances into figures per
// adapter, keyed by the adapter's LUID text ("0x0000000c_0x0000d1a2").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::collect {

// One counter instance's figure.
struct pdhSample {
  std::string instance;
  double value = 0;
};

// LUID text → load percent (a whole number from 0 to 100).
using loadMap = std::map<std::string, double>;
// LUID text → dedicated video memory in use, in bytes.
using usageMap = std::map<std::string, std::uint64_t>;

// The LUID and numbers of an engine instance, "pid_<n>_luid_<luid>_phys_<n>_eng_<n>_engtype_
// <anything>"; views into the name, the LUID as written.
struct engineInstance {
  std::string_view luid;
  std::string_view phys;
  std::string_view eng;
};
std::optional<engineInstance> matchEngine(std::string_view name);
// The LUID of an adapter memory instance, "luid_<luid>_phys_<n>" and nothing after.
std::optional<std::string_view> matchMemory(std::string_view name);

// Per LUID, the busiest engine: each engine's load summed over the processes using it,
// rounded (halves away from zero) and capped at 100. Negative and not-a-number values and
// names of another form are ignored.
loadMap gpuLoad(std::span<const pdhSample> samples);
// Per LUID, the bytes in use summed over its physical adapters.
usageMap dedicatedUsage(std::span<const pdhSample> samples);

// PDH's own records and values.
using pdhStatus = std::int32_t;
constexpr pdhStatus pdhSuccess = 0;
constexpr pdhStatus pdhMoreData = static_cast<pdhStatus>(0x800007D2u);
constexpr pdhStatus pdhNoData = static_cast<pdhStatus>(0x800007D5u);
constexpr std::uint32_t pdhFmtDoubleNoCap100 = 0x8200;  // PDH_FMT_DOUBLE | PDH_FMT_NOCAP100
constexpr std::uint32_t pdhCStatusValidData = 0;
constexpr std::uint32_t pdhCStatusNewData = 1;

// PDH_FMT_COUNTERVALUE_ITEM_W with a double value; the names point into the same buffer.
struct pdhCounterItem {
  const char16_t* name;
  std::uint32_t cStatus;
  double value;
};
static_assert(sizeof(pdhCounterItem) == 24 && offsetof(pdhCounterItem, value) == 16);

// The PDH functions the counters use; query and counter handles are opaque pointers.
struct pdhCalls {
  pdhStatus (*openQuery)(const char16_t* source, std::uintptr_t user, void** query) = nullptr;
  pdhStatus (*addEnglishCounter)(void* query, const char16_t* path, std::uintptr_t user,
                                 void** counter) = nullptr;
  pdhStatus (*collectQueryData)(void* query) = nullptr;
  pdhStatus (*getFormattedCounterArray)(void* counter, std::uint32_t format, std::uint32_t* size,
                                        std::uint32_t* count, pdhCounterItem* items) = nullptr;
  pdhStatus (*closeQuery)(void* query) = nullptr;
};

constexpr std::u16string_view engineCounterPath = u"\\GPU Engine(*)\\Utilization Percentage";
constexpr std::u16string_view memoryCounterPath = u"\\GPU Adapter Memory(*)\\Dedicated Usage";

// What one sampling of the counters gave. Both maps are empty when their counter gave
// nothing; loadOK says whether the engine counter answered (even with no instance).
struct counterFigures {
  loadMap load;
  usageMap used;
  bool loadOK = false;
};

}  // namespace vintrel::collect
