// Scripted stand-ins for the D3DKMT and PDH functions of the WDDM reader's tests. Each
// answers from the script the test points the global at.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/collect/counters.h"
#include "internal/collect/wddm.h"

namespace vintrel::collect::fakes {

// A scripted PDH: the answers of each counter and how the query behaves.
struct Item {
  std::u16string name;
  std::uint32_t cStatus = pdhCStatusValidData;
  double value = 0;
};
struct Answer {
  pdhStatus sizeStatus = pdhMoreData;  // the size request's status
  std::optional<std::uint32_t> size;   // the size it reports, when not the real one
  pdhStatus fillStatus = pdhSuccess;
  std::optional<std::uint32_t> count;  // the count the fill reports, when not the real one
  bool unterminated = false;           // the last name runs to the end of the buffer
  std::vector<Item> items;
};
struct Pdh {
  pdhStatus open = pdhSuccess;
  std::map<std::u16string, pdhStatus> add;  // path → status, success when missing
  pdhStatus collect = pdhSuccess;
  std::map<void*, Answer> answers;
  int collects = 0;
  int closes = 0;
  int arrayCalls = 0;
};
inline Pdh* pdh = nullptr;
inline int queryTag, engineTag, memoryTag;

inline pdhCalls fakePDH() {
  pdhCalls c;
  c.openQuery = [](const char16_t* source, std::uintptr_t, void** q) {
    if (source != nullptr) return pdhStatus{1};
    if (pdh->open != pdhSuccess) return pdh->open;
    *q = &queryTag;
    return pdhSuccess;
  };
  c.addEnglishCounter = [](void* q, const char16_t* path, std::uintptr_t, void** counter) {
    if (q != &queryTag) return pdhStatus{1};
    std::u16string p(path);
    if (auto it = pdh->add.find(p); it != pdh->add.end()) return it->second;
    // The paths as Windows names them, in English.
    if (p == u"\\GPU Engine(*)\\Utilization Percentage") {
      *counter = &engineTag;
    } else if (p == u"\\GPU Adapter Memory(*)\\Dedicated Usage") {
      *counter = &memoryTag;
    } else {
      return static_cast<pdhStatus>(0xC0000BB9u);
    }
    return pdhSuccess;
  };
  c.collectQueryData = [](void* q) {
    ++pdh->collects;
    return q == &queryTag ? pdh->collect : pdhStatus{1};
  };
  c.getFormattedCounterArray = [](void* counter, std::uint32_t format, std::uint32_t* size,
                                  std::uint32_t* count, pdhCounterItem* items) {
    ++pdh->arrayCalls;
    if (format != pdhFmtDoubleNoCap100) return pdhStatus{2};
    auto it = pdh->answers.find(counter);
    if (it == pdh->answers.end()) return pdhNoData;
    const Answer& a = it->second;
    std::uint32_t need = static_cast<std::uint32_t>(a.items.size() * sizeof(pdhCounterItem));
    for (const Item& i : a.items) need += static_cast<std::uint32_t>((i.name.size() + 1) * 2);
    if (a.unterminated) need -= 2;
    if (items == nullptr) {
      *size = a.size.value_or(need);
      return a.sizeStatus;
    }
    if (*size < need) return pdhMoreData;
    if (a.fillStatus != pdhSuccess) return a.fillStatus;
    auto* names = reinterpret_cast<char16_t*>(items + a.items.size());
    for (std::size_t k = 0; k < a.items.size(); ++k) {
      const Item& i = a.items[k];
      items[k] = {names, i.cStatus, i.value};
      std::memcpy(names, i.name.data(), i.name.size() * 2);
      names += i.name.size();
      if (!(a.unterminated && k + 1 == a.items.size())) *names++ = u'\0';
    }
    *count = a.count.value_or(static_cast<std::uint32_t>(a.items.size()));
    return pdhSuccess;
  };
  c.closeQuery = [](void* q) {
    if (q == &queryTag) ++pdh->closes;
    return pdhSuccess;
  };
  return c;
}

// A scripted kernel graphics interface.
struct Adapter {
  d3dkmtAdapterInfo info;
  std::optional<std::u16string> name;  // none: the query fails
  std::optional<std::uint64_t> vram;
  std::optional<std::uint32_t> maxFanRPM;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> perf;  // fan RPM, tenths of °C
  int nameFailures = 0;  // the name query fails this many times first
};
struct Kmt {
  ntStatus countStatus = 0;              // the count request's status
  std::optional<std::uint32_t> counted;  // the number it reports, when not the real one
  ntStatus fillStatus = 0;
  std::optional<std::uint32_t> filled;  // the number the fill reports, when not the real one
  std::vector<Adapter> adapters;
  std::vector<std::uint32_t> closed;
  std::map<std::uint32_t, int> queries;  // type → calls
};
inline Kmt* kmt = nullptr;

inline Adapter* adapterOf(std::uint32_t handle) {
  for (Adapter& a : kmt->adapters) {
    if (a.info.adapter == handle) return &a;
  }
  return nullptr;
}

inline d3dkmtCalls fakeKMT() {
  d3dkmtCalls c;
  c.enumAdapters2 = [](d3dkmtEnumAdapters2* e) {
    const auto n = static_cast<std::uint32_t>(kmt->adapters.size());
    if (e->adapters == nullptr) {
      e->numAdapters = kmt->counted.value_or(n);
      return kmt->countStatus;
    }
    if (kmt->fillStatus != 0) return kmt->fillStatus;
    if (e->numAdapters < n) return static_cast<ntStatus>(0xC0000023u);  // buffer too small
    for (std::uint32_t i = 0; i < n; ++i) e->adapters[i] = kmt->adapters[i].info;
    e->numAdapters = kmt->filled.value_or(n);
    return ntStatus{0};
  };
  c.queryAdapterInfo = [](const d3dkmtQueryAdapterInfo* q) {
    ++kmt->queries[q->type];
    Adapter* a = adapterOf(q->adapter);
    const auto failed = static_cast<ntStatus>(0xC00000BBu);  // not supported
    if (a == nullptr) return static_cast<ntStatus>(0xC000000Du);
    auto* out = static_cast<unsigned char*>(q->privateDriverData);
    switch (q->type) {
      case kmtqaiAdapterRegistryInfo:
        if (q->privateDriverDataSize != adapterRegistryInfoSize) return failed;
        if (a->nameFailures > 0) {
          --a->nameFailures;
          return failed;
        }
        if (!a->name) return failed;
        std::memcpy(out, a->name->data(), std::min<std::size_t>(a->name->size(), 260) * 2);
        return ntStatus{0};
      case kmtqaiGetSegmentSize:
        if (q->privateDriverDataSize != segmentSizeInfoSize || !a->vram) return failed;
        std::memcpy(out, &*a->vram, 8);
        return ntStatus{0};
      case kmtqaiAdapterPerfDataCaps:
        if (q->privateDriverDataSize != adapterPerfDataCapsSize || !a->maxFanRPM) return failed;
        std::memcpy(out + 24, &*a->maxFanRPM, 4);
        return ntStatus{0};
      case kmtqaiAdapterPerfData:
        if (q->privateDriverDataSize != adapterPerfDataSize || !a->perf) return failed;
        std::memcpy(out + 48, &a->perf->first, 4);
        std::memcpy(out + 56, &a->perf->second, 4);
        return ntStatus{0};
      default:
        return failed;
    }
  };
  c.closeAdapter = [](const d3dkmtCloseAdapter* close) {
    kmt->closed.push_back(close->adapter);
    return ntStatus{0};
  };
  return c;
}

}  // namespace vintrel::collect::fakes
