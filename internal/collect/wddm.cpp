/*
 * Turns Windows' adapter list and performance counters into the GPUs of a report. Read takes the
 * counters' figures, then lists the adapters, and wddmGPUs joins the two by LUID text; openWDDM
 * makes one such pass as a trial and hands out the reader only if it yields a GPU. Temperature and
 * fan speed are asked for on each pass, while name, memory size and top fan speed come from
 * static_ after the first. Read and Close hold mu_ throughout, so the steps they call must not
 * lock it again.
 */
#include "internal/collect/wddm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/utf.h"

namespace vintrel::collect {

namespace {

// An unknown memory size is 0 and so falls below this limit too.
constexpr std::uint64_t minVRAM = 256ull << 20;
// More adapters than any PC has; a count above it is not believed.
constexpr std::uint32_t maxAdapters = 1024;

std::uint32_t u32At(const unsigned char* p, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// The cast to unsigned makes a negative status print as its bit pattern: -1 gives 0xffffffff, and
// eight digits are the most that hex has to hold.
std::string statusText(std::string_view what, ntStatus status) {
  std::array<char, 8> hex{};
  auto [end, ec] =
      std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(status), 16);
  return std::string(what) + ": 0x" + std::string(hex.data(), end);
}

void appendHex8(std::string& out, std::uint32_t v) {
  constexpr char digits[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

}  // namespace

// The 21 characters are 2 + 8 + 3 + 8. Leading zeros matter, as this text is looked up in the
// counter maps: high 0 and low 0x1a2b give 0x00000000_0x00001a2b.
std::string luidText(std::int32_t high, std::uint32_t low) {
  std::string s = "0x";
  s.reserve(21);
  appendHex8(s, static_cast<std::uint32_t>(high));
  s += "_0x";
  appendHex8(s, low);
  return s;
}

std::optional<double> fanPercent(std::uint32_t rpm, std::uint32_t maxRPM) {
  if (maxRPM == 0) return std::nullopt;
  double p = static_cast<double>(rpm) / maxRPM * 100;
  return std::round(std::min(p, 100.0));
}

std::vector<report::GPU> wddmGPUs(std::span<const wddmAdapter> adapters, const loadMap& load,
                                  const usageMap& used, bool loadOK) {
  std::vector<report::GPU> gpus;
  std::set<std::string_view> taken;
  for (const wddmAdapter& a : adapters) {
    if (a.vram < minVRAM || taken.contains(a.luid) ||
        base::equalFoldASCII(a.name, "Microsoft Basic Render Driver")) {
      continue;
    }
    taken.insert(a.luid);
    report::GPU g;
    // Counts reported GPUs, so a skipped adapter leaves no gap.
    g.index = static_cast<std::int64_t>(gpus.size());
    g.name = a.name.empty() ? "GPU" : a.name;
    g.memTotalBytes = a.vram;
    if (auto l = load.find(a.luid); l != load.end()) {
      g.loadPercent = l->second;
    } else if (loadOK) {
      // The counter answered but has no entry for this adapter, which is taken as idle; without an
      // answer the load stays absent, meaning unknown.
      g.loadPercent = 0;
    }
    if (auto u = used.find(a.luid); u != used.end()) g.memUsedBytes = std::min(u->second, a.vram);
    if (a.hasPerf) {
      // Tenths of a degree: 655 becomes 65.5. A figure outside 0.1 to 150 degrees is left out, 0
      // being the mark for unknown.
      if (a.deciCelsius >= 1 && a.deciCelsius <= 1500) g.temperatureC = a.deciCelsius / 10.0;
      g.fanPercent = fanPercent(a.fanRPM, a.maxFanRPM);
    }
    gpus.push_back(std::move(g));
  }
  // A list whose adapters were all skipped gives an empty result; the counters speak alone only
  // when the list itself is empty.
  if (!gpus.empty() || !adapters.empty()) return gpus;
  // Nothing listed the adapters: the memory counter still names them (in byte order, as
  // the map keeps them).
  for (const auto& [luid, bytes] : used) {
    auto l = load.find(luid);
    const double busy = l != load.end() ? l->second : 0;
    if (bytes == 0 && busy == 0) continue;
    report::GPU g;
    g.index = static_cast<std::int64_t>(gpus.size());
    g.name = "GPU";
    g.memUsedBytes = bytes;
    if (l != load.end()) {
      g.loadPercent = l->second;
    } else if (loadOK) {
      g.loadPercent = 0;
    }
    gpus.push_back(std::move(g));
  }
  return gpus;
}

wddm::wddm(wddmSystem sys) : sys_(std::move(sys)) {}

wddm::~wddm() { Close(); }

// The null check makes a second call do nothing. PDH closes a query's counters along with it, so
// their handles are only cleared.
void wddm::closeQuery() {
  if (query_ == nullptr) return;
  sys_.pdh->closeQuery(query_);
  query_ = nullptr;
  engine_ = nullptr;
  memory_ = nullptr;
}

void wddm::Close() {
  std::lock_guard lock(mu_);
  closeQuery();
}

std::vector<report::GPU> wddm::Read() {
  std::lock_guard lock(mu_);
  counterFigures c = counters();
  base::Result<std::vector<wddmAdapter>> list = adapters();
  std::span<const wddmAdapter> listed;
  // A failed list is treated as an empty one, so wddmGPUs falls back on the counters.
  if (list) listed = *list;
  return wddmGPUs(listed, c.load, c.used, c.loadOK);
}

bool wddm::queryAdapter(std::uint32_t adapter, std::uint32_t type, void* buffer,
                        std::uint32_t size) {
  if (sys_.kmt.queryAdapterInfo == nullptr) return false;
  const d3dkmtQueryAdapterInfo q{adapter, type, buffer, size};
  return sys_.kmt.queryAdapterInfo(&q) == 0;
}

base::Result<std::vector<wddmAdapter>> wddm::adapters() {
  if (sys_.kmt.enumAdapters2 == nullptr) {
    return base::fail(
        sys_.kmt.enumAdapters2Missing.value_or(base::Error("couldn't find D3DKMTEnumAdapters2")));
  }
  // Asked twice: without an array for the number, then with room for that many. The second answer
  // may give another number, so the count used below is capped at the array's size.
  d3dkmtEnumAdapters2 e{0, nullptr};
  if (ntStatus st = sys_.kmt.enumAdapters2(&e); st != 0) {
    return base::fail(statusText("D3DKMTEnumAdapters2", st));
  }
  if (e.numAdapters == 0) return std::vector<wddmAdapter>{};
  std::vector<d3dkmtAdapterInfo> infos(std::min(e.numAdapters, maxAdapters));
  e.numAdapters = static_cast<std::uint32_t>(infos.size());
  e.adapters = infos.data();
  if (ntStatus st = sys_.kmt.enumAdapters2(&e); st != 0) {
    return base::fail(statusText("D3DKMTEnumAdapters2", st));
  }
  const std::size_t n = std::min<std::size_t>(e.numAdapters, infos.size());
  std::vector<wddmAdapter> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // describe returns a copy, so the performance figures filled in here do not end up in static_.
    wddmAdapter a = describe(infos[i]);
    alignas(8) std::array<unsigned char, adapterPerfDataSize> perf{};
    if (queryAdapter(infos[i].adapter, kmtqaiAdapterPerfData, perf.data(), perf.size())) {
      a.hasPerf = true;
      a.fanRPM = u32At(perf.data(), 48);
      a.deciCelsius = u32At(perf.data(), 56);
    }
    // Comes last, since describe and the performance query need the handle. Enumerating opens
    // handles on each pass, and they would pile up if left open.
    if (sys_.kmt.closeAdapter != nullptr) {
      const d3dkmtCloseAdapter c{infos[i].adapter};
      sys_.kmt.closeAdapter(&c);
    }
    list.push_back(std::move(a));
  }
  return list;
}

wddmAdapter wddm::describe(const d3dkmtAdapterInfo& info) {
  std::string luid = luidText(info.luidHigh, info.luidLow);
  if (auto it = static_.find(luid); it != static_.end()) return it->second;
  wddmAdapter a;
  a.luid = luid;
  // The first of the four texts, AdapterString; zeroed, so it ends within its 260 units
  // unless the driver filled all of them.
  std::array<char16_t, adapterRegistryInfoSize / 2> registry{};
  if (queryAdapter(info.adapter, kmtqaiAdapterRegistryInfo, registry.data(),
                   adapterRegistryInfoSize)) {
    // Without a terminator find gives npos, and substr then takes all 260 units.
    std::u16string_view text(registry.data(), 260);
    a.name = base::utf16To8(text.substr(0, text.find(u'\0')));
  }
  std::array<std::uint64_t, 3> segments{};
  if (queryAdapter(info.adapter, kmtqaiGetSegmentSize, segments.data(), segmentSizeInfoSize)) {
    a.vram = segments[0];
  }
  alignas(8) std::array<unsigned char, adapterPerfDataCapsSize> caps{};
  if (queryAdapter(info.adapter, kmtqaiAdapterPerfDataCaps, caps.data(), caps.size())) {
    a.maxFanRPM = u32At(caps.data(), 24);
  }
  static_.emplace(std::move(luid), a);
  return a;
}

base::Result<std::unique_ptr<GPUs>> openWDDM(wddmSystem sys) {
  auto reader = std::make_unique<wddm>(std::move(sys));
  if (reader->hasPDH()) reader->openCounters();
  base::Result<std::vector<wddmAdapter>> list = reader->adapters();
  counterFigures c = reader->counters();
  std::span<const wddmAdapter> listed;
  if (list) listed = *list;
  // The same join as in Read, so the counters alone can be enough even when the list failed.
  if (!wddmGPUs(listed, c.load, c.used, c.loadOK).empty()) return reader;
  reader->Close();
  if (!list) {
    return base::fail(
        base::Error("Windows lists no GPU (" + list.error().text() + ")", list.error()));
  }
  return base::fail("Windows lists no GPU with its own memory");
}

}  // namespace vintrel::collect
