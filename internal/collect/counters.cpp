/*
 * Turns PDH counter instances into load and memory figures per adapter. wddm::openCounters sets up
 * one query with both counters and makes a first collection, and wddm::counters then collects
 * again and reads each counter through samples. The resulting lists go to gpuLoad and
 * dedicatedUsage, which take the instance names apart with scanner and key their maps by the LUID
 * in lower case, so spellings differing only in case meet in one entry. The handles query_,
 * engine_ and memory_ link the calls, and a null one yields no figures.
 */
#include "internal/collect/counters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "internal/base/utf.h"
#include "internal/collect/wddm.h"

namespace vintrel::collect {

namespace {

// Filled at compile time and indexed through unsigned char, since a plain char may be signed and a
// non-ASCII byte would then give a negative index.
constexpr auto isHex = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789abcdefABCDEF")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A left-to-right reader of one instance name. A busy PC lists thousands of engine
// instances per report, and the two forms are fixed, so they are matched by hand rather
// than with a regular-expression engine (several times slower here, and larger).
class scanner {
 public:
  explicit scanner(std::string_view s) : s_(s) {}

  // The literals are a few bytes long: compared in place rather than through memcmp.
  bool literal(std::string_view word) {
    // i_ never passes the end of s_, so this subtraction cannot wrap. A failed match leaves i_
    // where it was.
    if (s_.size() - i_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (s_[i_ + k] != word[k]) return false;
    }
    i_ += word.size();
    return true;
  }
  // One or more ASCII digits.
  std::optional<std::string_view> digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == start) return std::nullopt;
    return s_.substr(start, i_ - start);
  }
  // "0x", eight hexadecimal digits, "_0x", eight more.
  std::optional<std::string_view> luid() {
    std::size_t start = i_;
    // A match is 21 bytes long: 2 + 8 + 3 + 8. On failure i_ stays after the parts already read,
    // so callers give up on the name rather than try another form.
    if (!literal("0x") || !hex8() || !literal("_0x") || !hex8()) return std::nullopt;
    return s_.substr(start, i_ - start);
  }
  bool atEnd() const { return i_ == s_.size(); }

 private:
  bool hex8() {
    if (s_.size() - i_ < 8) return false;
    for (std::size_t k = 0; k < 8; ++k) {
      if (!isHex[static_cast<unsigned char>(s_[i_ + k])]) return false;
    }
    i_ += 8;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void appendLower(std::string& out, std::string_view luid) {
  const std::size_t at = out.size();
  out.append(luid);
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
}

std::uint64_t truncateBytes(double v) {
  // 2^64: values from here on do not fit.
  constexpr double limit = 18446744073709551616.0;
  // Converting a double that is out of range is undefined, hence the test first. Callers must have
  // ruled out negative and not-a-number values.
  return v >= limit ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<engineInstance> matchEngine(std::string_view name) {
  scanner s(name);
  engineInstance e;
  if (!s.literal("pid_") || !s.digits() || !s.literal("_luid_")) return std::nullopt;
  auto luid = s.luid();
  if (!luid || !s.literal("_phys_")) return std::nullopt;
  auto phys = s.digits();
  if (!phys || !s.literal("_eng_")) return std::nullopt;
  auto eng = s.digits();
  if (!eng || !s.literal("_engtype_")) return std::nullopt;
  // The end is not checked, because any text may follow "_engtype_". The views are valid only as
  // long as the caller's name.
  return engineInstance{*luid, *phys, *eng};
}

std::optional<std::string_view> matchMemory(std::string_view name) {
  scanner s(name);
  if (!s.literal("luid_")) return std::nullopt;
  auto luid = s.luid();
  if (!luid || !s.literal("_phys_") || !s.digits() || !s.atEnd()) return std::nullopt;
  return luid;
}

loadMap gpuLoad(std::span<const pdhSample> samples) {
  // Sums per engine, keyed "<luid in lower case>_<phys>_<eng>"; the LUID text is the
  // key's first 21 bytes.
  std::unordered_map<std::string, double> sums;
  std::string key;
  for (const pdhSample& s : samples) {
    // Written as a negation so that not-a-number, which fails every comparison, is skipped too.
    if (!(s.value >= 0)) continue;
    std::optional<engineInstance> e = matchEngine(s.instance);
    if (!e) continue;
    key.clear();
    appendLower(key, e->luid);
    // The separators keep phys 1, eng 12 apart from phys 11, eng 2.
    key += '_';
    key += e->phys;
    key += '_';
    key += e->eng;
    if (auto it = sums.find(key); it != sums.end()) {
      it->second += s.value;
    } else {
      sums.emplace(key, s.value);
    }
  }
  loadMap load;
  for (const auto& [engine, sum] : sums) {
    // Rounding comes after summing: 30.4 and 20.3 from two processes on one engine give 50.7, so
    // 51. A sum of 130.2 becomes 100.
    const double figure = std::min(std::round(sum), 100.0);
    auto [it, added] = load.try_emplace(engine.substr(0, 21), figure);
    // Engines of one LUID are compared, not added: 51 and 12 give 51.
    if (!added) it->second = std::max(it->second, figure);
  }
  return load;
}

usageMap dedicatedUsage(std::span<const pdhSample> samples) {
  usageMap used;
  std::string luid;
  for (const pdhSample& s : samples) {
    if (!(s.value >= 0)) continue;
    std::optional<std::string_view> l = matchMemory(s.instance);
    if (!l) continue;
    luid.clear();
    appendLower(luid, *l);
    std::uint64_t& sum = used[luid];
    const std::uint64_t bytes = truncateBytes(s.value);
    // Compares with the room left before adding, so the sum stays at UINT64_MAX instead of
    // wrapping round to a small figure.
    sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
  }
  return used;
}

void wddm::openCounters() {
  const pdhCalls& pdh = *sys_.pdh;
  void* q = nullptr;
  if (pdh.openQuery(nullptr, 0, &q) != pdhSuccess) {
    query_ = nullptr;
    return;
  }
  query_ = q;
  auto add = [&](std::u16string_view path) -> void* {
    void* counter = nullptr;
    // PDH gets no length, so path must end in a NUL, as the literals behind both constants do. A
    // counter that fails becomes null and leaves the other usable.
    if (pdh.addEnglishCounter(q, path.data(), 0, &counter) != pdhSuccess) return nullptr;
    return counter;
  };
  engine_ = add(engineCounterPath);
  memory_ = add(memoryCounterPath);
  // Rates need two collections; figures come from the later ones.
  pdh.collectQueryData(q);
}

counterFigures wddm::counters() {
  if (query_ == nullptr) return {};
  if (sys_.pdh->collectQueryData(query_) != pdhSuccess) return {};
  auto [engine, engineOK] = samples(engine_);
  auto [memory, memoryOK] = samples(memory_);
  counterFigures f;
  f.load = gpuLoad(engine);
  if (memoryOK) f.used = dedicatedUsage(memory);
  // Tells an engine counter that answered without instances from one that failed, as load is empty
  // in both cases.
  f.loadOK = engineOK;
  return f;
}

std::pair<std::vector<pdhSample>, bool> wddm::samples(void* counter) {
  if (counter == nullptr) return {{}, false};
  const pdhCalls& pdh = *sys_.pdh;
  std::uint32_t size = 0;
  std::uint32_t count = 0;
  // The first call passes no buffer and only learns the size needed; the second fills it.
  pdhStatus st =
      pdh.getFormattedCounterArray(counter, pdhFmtDoubleNoCap100, &size, &count, nullptr);
  if (st == pdhNoData) return {{}, true};
  // More data in no bytes at all says nothing: the counter gave nothing.
  if (st != pdhMoreData || size == 0) return {{}, false};
  // Words of 64 bits give the records their alignment, and the size is rounded up: 100 bytes take
  // 13 words, or 104 bytes.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* items = reinterpret_cast<pdhCounterItem*>(buffer.data());
  st = pdh.getFormattedCounterArray(counter, pdhFmtDoubleNoCap100, &size, &count, items);
  if (st != pdhSuccess) return {{}, false};
  if (count == 0) return {{}, true};
  const auto* begin = reinterpret_cast<const char16_t*>(buffer.data());
  const auto* end = begin + buffer.size() * sizeof(std::uint64_t) / sizeof(char16_t);
  // Never reads more records than the buffer can hold, whatever count says: 104 bytes have room
  // for 4 of 24 bytes.
  const std::size_t n =
      std::min<std::size_t>(count, buffer.size() * sizeof(std::uint64_t) / sizeof(pdhCounterItem));
  std::vector<pdhSample> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const pdhCounterItem& item = items[i];
    if (item.cStatus != pdhCStatusValidData && item.cStatus != pdhCStatusNewData) continue;
    std::u16string_view name;
    if (const char16_t* p = item.name; p != nullptr) {
      // Names point into the buffer; one that does not end in it ends with it.
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      const bool inside = at >= reinterpret_cast<std::uintptr_t>(begin) &&
                          at < reinterpret_cast<std::uintptr_t>(end);
      const char16_t* stop = inside ? end : nullptr;
      const char16_t* q = p;
      while ((stop == nullptr || q < stop) && *q != u'\0') ++q;
      name = std::u16string_view(p, static_cast<std::size_t>(q - p));
    }
    // The sample holds its own UTF-8 string, so it outlives the buffer, which is freed on return.
    list.push_back(pdhSample{base::utf16To8(name), item.value});
  }
  return {std::move(list), true};
}

}  // namespace vintrel::collect
