/*
 * Checks the GPU reader from the inside out. Text and percentage helpers come first, then
 * wddmGPUs, which joins adapters, engine load and memory in use by LUID, fed by plain tables. The
 * WDDM fixture then runs the reader itself on scripted D3DKMT and PDH functions. Those functions
 * find their script through the globals kmt and pdh, so the fixture sets both before a test body
 * runs. A test fills the script, builds or opens a reader, and compares the figures it returns and
 * the calls the script recorded.
 */
#include "internal/collect/wddm.h"

#include <gtest/gtest.h>

#include "internal/collect/wddm_fakes_test.h"

namespace vintrel::collect {
namespace {

using namespace fakes;

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

// The high part is signed, so -1 must print as its 32 bits, ffffffff. Both parts keep their
// leading zeros, which makes the length fixed: 10 + 1 + 10 = 21 characters.
TEST(LuidText, HighPartFirstLowerCase) {
  EXPECT_EQ(luidText(0, 0xD1A2), "0x00000000_0x0000d1a2");
  EXPECT_EQ(luidText(-1, 0xABCDEF01), "0xffffffff_0xabcdef01");
  EXPECT_EQ(luidText(0x12, 0).size(), 21u);
}

// Rounds to the nearest whole percent with halves going up: 45 of 3000 is 1.5 and gives 2, 15 of
// 3000 is 0.5 and gives 1. Anything above the top speed is capped at 100, and a top speed of 0
// gives no value instead of a division by zero. The largest 32-bit speed shows that scaling by 100
// must not wrap.
TEST(FanPercent, OfTheTopSpeed) {
  struct Case {
    std::uint32_t rpm, max;
    std::optional<double> want;
  };
  const Case cases[] = {
      {1500, 3000, 50}, {3300, 3000, 100}, {1001, 3000, 33}, {1000, 0, std::nullopt},
      {0, 3000, 0},     {45, 3000, 2},     {15, 3000, 1},    {4'294'967'295, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rpm << " of " << c.max);
    EXPECT_EQ(fanPercent(c.rpm, c.max), c.want);
  }
}

// Leaves the performance fields at their defaults, so rows built with it expect neither
// temperature nor fan speed.
wddmAdapter adapter(std::string luid, std::string name, std::uint64_t vram) {
  wddmAdapter a;
  a.luid = std::move(luid);
  a.name = std::move(name);
  a.vram = vram;
  return a;
}

report::GPU gpu(std::int64_t index, std::string name, std::optional<std::uint64_t> total) {
  report::GPU g;
  g.index = index;
  g.name = std::move(name);
  g.memTotalBytes = total;
  return g;
}

TEST(WddmGPUs, FiltersAndJoins) {
  struct Case {
    const char* what;
    std::vector<wddmAdapter> adapters;
    loadMap load;
    usageMap used;
    // Tells an empty load map that means "nothing is busy" (load 0) from one that means the
    // counter gave no answer (load unset).
    bool loadOK;
    std::vector<report::GPU> want;
  };
  // A, B and C also sort in this order as text, which the row on byte order depends on.
  const std::string A = "0x00000000_0x0000aaaa", B = "0x00000000_0x0000bbbb",
                    C = "0x00000000_0x0000cccc";
  // Sets the optional figures on a copy, so an expected GPU can be written inside the table.
  auto with = [](report::GPU g, auto&& set) {
    set(g);
    return g;
  };
  // The base for the temperature and fan rows: 452 tenths of a degree is 45.2 °C, and 1500 of 3000
  // rpm is 50 percent.
  wddmAdapter perf = adapter(A, "Radeon RX 7900 XTX", 24 * GiB);
  perf.hasPerf = true;
  perf.deciCelsius = 452;
  perf.fanRPM = 1500;
  perf.maxFanRPM = 3000;
  // Takes another LUID when one row needs two adapters, since a repeated LUID is dropped.
  auto hot = [&](std::uint32_t deci, std::string luid = "0x00000000_0x0000aaaa") {
    wddmAdapter a = perf;
    a.luid = std::move(luid);
    a.deciCelsius = deci;
    return a;
  };
  const Case cases[] = {
      {"small and software adapters skipped, index without gaps",
       {adapter(A, "Intel UHD", 128 * MiB), adapter(B, "MICROSOFT basic render driver", 1 * GiB),
        adapter(C, "Arc A770", 4 * GiB)},
       {},
       {},
       false,
       {gpu(0, "Arc A770", 4 * GiB)}},
      {"exactly 256 MiB qualifies",
       {adapter(A, "Small", 256 * MiB)},
       {},
       {},
       false,
       {gpu(0, "Small", 256 * MiB)}},
      {"the same LUID twice: the first",
       {adapter(A, "One", 8 * GiB), adapter(A, "Two", 8 * GiB)},
       {},
       {},
       false,
       {gpu(0, "One", 8 * GiB)}},
      {"empty name", {adapter(A, "", 8 * GiB)}, {}, {}, false, {gpu(0, "GPU", 8 * GiB)}},
      {"memory in use capped at the adapter's",
       {adapter(A, "X", 8 * GiB), adapter(B, "Y", 8 * GiB)},
       {},
       {{A, 9 * GiB}, {B, 2 * GiB}},
       false,
       {with(gpu(0, "X", 8 * GiB), [](report::GPU& g) { g.memUsedBytes = 8 * GiB; }),
        with(gpu(1, "Y", 8 * GiB), [](report::GPU& g) { g.memUsedBytes = 2 * GiB; })}},
      {"engine counter answered: missing load is 0",
       {adapter(A, "X", 8 * GiB), adapter(B, "Y", 8 * GiB)},
       {{A, 37}},
       {},
       true,
       {with(gpu(0, "X", 8 * GiB), [](report::GPU& g) { g.loadPercent = 37; }),
        with(gpu(1, "Y", 8 * GiB), [](report::GPU& g) { g.loadPercent = 0; })}},
      {"engine counter failed: no load",
       {adapter(A, "X", 8 * GiB)},
       {},
       {},
       false,
       {gpu(0, "X", 8 * GiB)}},
      {"temperature and fan",
       {perf},
       {},
       {},
       false,
       {with(gpu(0, "Radeon RX 7900 XTX", 24 * GiB),
             [](report::GPU& g) {
               g.temperatureC = 45.2;
               g.fanPercent = 50;
             })}},
      {"temperature 0 and 1501 are none",
       {hot(0), hot(1501, B)},
       {},
       {},
       false,
       {with(gpu(0, "Radeon RX 7900 XTX", 24 * GiB), [](report::GPU& g) { g.fanPercent = 50; }),
        with(gpu(1, "Radeon RX 7900 XTX", 24 * GiB), [](report::GPU& g) { g.fanPercent = 50; })}},
      {"temperature bounds",
       {hot(1)},
       {},
       {},
       false,
       {with(gpu(0, "Radeon RX 7900 XTX", 24 * GiB),
             [](report::GPU& g) {
               // One tenth is the lowest reading accepted; the row before shows that 0 counts as
               // no reading.
               g.temperatureC = 0.1;
               g.fanPercent = 50;
             })}},
      {"without performance data neither figure",
       {[&] {
         // Temperature and fan speed stay filled in, so the flag alone must suppress them.
         wddmAdapter a = perf;
         a.hasPerf = false;
         return a;
       }()},
       {},
       {},
       false,
       {gpu(0, "Radeon RX 7900 XTX", 24 * GiB)}},
      {"no top fan speed",
       {[&] {
         // 1500 tenths is the highest temperature accepted. The missing top speed drops only the
         // fan figure, not the temperature.
         wddmAdapter a = hot(1500);
         a.maxFanRPM = 0;
         return a;
       }()},
       {},
       {},
       false,
       {with(gpu(0, "Radeon RX 7900 XTX", 24 * GiB),
             [](report::GPU& g) { g.temperatureC = 150; })}},
      {"no adapter at all: the memory counter's, in byte order",
       {},
       {{B, 12}},
       {{C, 5 * GiB}, {A, 0}, {B, 0}},
       true,
       {with(gpu(0, "GPU", std::nullopt),
             [](report::GPU& g) {
               // B has no memory in use but is kept for its load of 12. A has neither and is left
               // out, so B takes index 0.
               g.memUsedBytes = 0;
               g.loadPercent = 12;
             }),
        with(gpu(1, "GPU", std::nullopt),
             [&](report::GPU& g) {
               g.memUsedBytes = 5 * GiB;
               g.loadPercent = 0;
             })}},
      {"no adapter and the engine counter failed",
       {},
       {},
       {{C, 5 * GiB}},
       false,
       {with(gpu(0, "GPU", std::nullopt), [](report::GPU& g) { g.memUsedBytes = 5 * GiB; })}},
      {"adapters all filtered out: no fallback",
       {adapter(A, "Tiny", 64 * MiB)},
       {},
       {{A, GiB}},
       true,
       {}},
      {"nothing at all", {}, {{A, 50}}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wddmGPUs(c.adapters, c.load, c.used, c.loadOK), c.want);
  }
}

// Describes an adapter that answers all four queries. Its LUID has a high part of 0, and tests
// clear or replace single fields to make a query fail or change.
Adapter listed(std::uint32_t handle, std::uint32_t low, const char16_t* name, std::uint64_t vram) {
  Adapter a;
  a.info = {handle, low, 0, 1, 0};
  a.name = name;
  a.vram = vram;
  a.maxFanRPM = 3000;
  a.perf = std::pair<std::uint32_t, std::uint32_t>{1500, 452};
  return a;
}

// Googletest builds a new fixture for each test, so the scripts start empty. A reader local to a
// test body is destroyed before TearDown clears the globals, so a call made while it is destroyed
// still finds its script.
class WDDM : public testing::Test {
 protected:
  void SetUp() override {
    kmt = &k;
    pdh = &p;
  }
  void TearDown() override {
    kmt = nullptr;
    pdh = nullptr;
  }
  // Without `withPDH` the counter functions stay as wddmSystem initialises them, and the reader
  // has only the kernel interface to work with.
  wddmSystem system(bool withPDH = false) {
    wddmSystem s;
    s.kmt = fakeKMT();
    if (withPDH) s.pdh = fakePDH();
    return s;
  }

  Kmt k;
  Pdh p;
};

TEST_F(WDDM, AdaptersDescribedOncePerLUIDAndClosedEachPass) {
  k.adapters = {listed(7, 0xAAAA, u"Radeon RX 7900 XTX", 24 * GiB),
                listed(9, 0xBBBB, u"Microsoft Basic Render Driver", 0)};
  // Makes only the performance data query fail for this adapter; its name and memory are still
  // answered.
  k.adapters[1].perf.reset();
  wddm w(system());
  auto list = w.adapters();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  wddmAdapter want;
  want.luid = "0x00000000_0x0000aaaa";
  want.name = "Radeon RX 7900 XTX";
  want.vram = 24 * GiB;
  want.maxFanRPM = 3000;
  want.fanRPM = 1500;
  want.deciCelsius = 452;
  want.hasPerf = true;
  EXPECT_EQ((*list)[0], want);
  EXPECT_FALSE((*list)[1].hasPerf);
  EXPECT_EQ(k.closed, (std::vector<std::uint32_t>{7, 9}));
  // The second pass asks only for the current performance data; new figures show.
  k.adapters[0].name = u"Renamed";
  k.adapters[0].perf = std::pair<std::uint32_t, std::uint32_t>{3000, 700};
  list = w.adapters();
  ASSERT_TRUE(list);
  want.fanRPM = 3000;
  want.deciCelsius = 700;
  // The name is still the old one although the script now says "Renamed", because the description
  // is kept per LUID.
  EXPECT_EQ((*list)[0], want);
  // Two adapters over two passes: name, memory size and fan limit are asked once per adapter, 2 in
  // all, and the performance data on each pass, 4 in all. The adapter whose performance query
  // failed is asked again too.
  EXPECT_EQ(k.queries[kmtqaiAdapterRegistryInfo], 2);
  EXPECT_EQ(k.queries[kmtqaiGetSegmentSize], 2);
  EXPECT_EQ(k.queries[kmtqaiAdapterPerfDataCaps], 2);
  EXPECT_EQ(k.queries[kmtqaiAdapterPerfData], 4);
  // Each enumeration hands out open handles, so each pass has to close its own.
  EXPECT_EQ(k.closed, (std::vector<std::uint32_t>{7, 9, 7, 9}));
}

// An adapter that answers no query is listed with nothing known, which the GPU list then
// leaves out; one whose name failed the first time stays nameless until a restart.
TEST_F(WDDM, AdaptersThatAnswerNothing) {
  Adapter mute;
  mute.info = {3, 0x1111, 0, 0, 0};
  k.adapters = {mute, listed(4, 0x2222, u"Arc A770", 16 * GiB)};
  // The first pass uses up this one failure. The second would get the name if it asked, so the
  // empty name below proves that it doesn't.
  k.adapters[1].nameFailures = 1;
  wddm w(system());
  auto list = w.adapters();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0], wddmAdapter{.luid = "0x00000000_0x00001111"});
  EXPECT_EQ((*list)[1].name, "");
  EXPECT_EQ(wddmGPUs(*list, {}, {}, false).at(0).name, "GPU");
  list = w.adapters();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].name, "");
  EXPECT_EQ(wddmGPUs(*list, {}, {}, false).size(), 1u);
}

// The name takes up all 260 UTF-16 units, leaving no terminating zero among them, so the reader
// has to stop at the limit by itself. Each unit becomes two bytes of UTF-8.
TEST_F(WDDM, NameFillingAllUnits) {
  std::u16string full(260, u'\u00e9');
  k.adapters = {listed(1, 1, full.c_str(), 8 * GiB)};
  k.adapters[0].name = full;
  wddm w(system());
  auto list = w.adapters();
  ASSERT_TRUE(list);
  std::string want;
  for (int i = 0; i < 260; ++i) want += "\u00e9";
  EXPECT_EQ((*list)[0].name, want);
}

TEST_F(WDDM, EnumerationAnswers) {
  struct Case {
    const char* what;
    // The statuses of the two enumeration calls, the one that asks for the number and the one that
    // fills the array. The row with 0x103 shows that a positive status is an error too, not just a
    // negative one.
    ntStatus count, fill;
    // The reported numbers can't be trusted as sizes: 50 filled for 2 adapters must not read past
    // the array, and a count of 0xFFFFFFFF must not become an allocation of that size.
    std::optional<std::uint32_t> filled;
    std::optional<std::uint32_t> counted;
    int adapters;
    std::optional<std::string> wantError;
    std::size_t wantListed;
  };
  const Case cases[] = {
      {"none listed", 0, 0, std::nullopt, std::nullopt, 0, std::nullopt, 0},
      {"count fails", static_cast<ntStatus>(0xC0000001u), 0, std::nullopt, std::nullopt, 2,
       "D3DKMTEnumAdapters2: 0xc0000001", 0},
      {"fill fails", 0, static_cast<ntStatus>(0xC0000023u), std::nullopt, std::nullopt, 2,
       "D3DKMTEnumAdapters2: 0xc0000023", 0},
      {"small status without leading zeros", 0, 0x103, std::nullopt, std::nullopt, 2,
       "D3DKMTEnumAdapters2: 0x103", 0},
      {"fewer filled than counted", 0, 0, 1u, std::nullopt, 3, std::nullopt, 1},
      {"more filled than the array holds", 0, 0, 50u, std::nullopt, 2, std::nullopt, 2},
      {"a count no PC has", 0, 0, std::nullopt, 0xFFFFFFFFu, 2, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is shared by all rows, so the script is reset here; otherwise handles closed in
    // an earlier row would be counted again.
    k = Kmt{};
    k.countStatus = c.count;
    k.fillStatus = c.fill;
    k.filled = c.filled;
    k.counted = c.counted;
    for (int i = 0; i < c.adapters; ++i) {
      // Separate handles and LUIDs keep the adapters from being taken for one another.
      k.adapters.push_back(listed(10 + i, 0x100 + i, u"GPU", 8 * GiB));
    }
    wddm w(system());
    auto list = w.adapters();
    if (c.wantError) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().text(), *c.wantError);
      // A failed enumeration delivered no handles, so there is nothing to close.
      EXPECT_TRUE(k.closed.empty());
    } else {
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(list->size(), c.wantListed);
      EXPECT_EQ(k.closed.size(), c.wantListed);
    }
  }
}

TEST_F(WDDM, OpenFailsWithTheReason) {
  // D3DKMTEnumAdapters2 missing, as in Wine's gdi32: its lookup error inside.
  wddmSystem missing = system(true);
  const base::Error lookup(
      "couldn't find D3DKMTEnumAdapters2: the specified procedure could not "
      "be found");
  // The counters are present but scripted without any answer, so they can't stand in for the
  // missing list and opening fails.
  missing.kmt.enumAdapters2 = nullptr;
  missing.kmt.enumAdapters2Missing = lookup;
  auto r = openWDDM(std::move(missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Windows lists no GPU (couldn't find D3DKMTEnumAdapters2: the specified procedure "
            "could not be found)");
  // The wrapped error must still be recognisable as the lookup error, not only contain its text.
  EXPECT_TRUE(r.error().is(lookup));
  EXPECT_EQ(p.closes, 1);  // the counter query it opened is closed again

  k.adapters = {listed(1, 1, u"Microsoft Basic Render Driver", 0)};
  // Here the enumeration works but its one adapter is filtered out, which gives a different reason
  // from a missing list.
  r = openWDDM(system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Windows lists no GPU with its own memory");
}

TEST_F(WDDM, ReadJoinsTheCountersAndWorksOnAfterClose) {
  k.adapters = {listed(1, 0xAAAA, u"Radeon RX 7900 XTX", 24 * GiB)};
  // The LUIDs differ in letter case yet belong to one adapter. The loads are added before
  // rounding: 33.3 + 40.4 = 73.7 gives 74, while rounding each first would give 73.
  p.answers[&engineTag].items = {
      {u"pid_4_luid_0x00000000_0x0000AAAA_phys_0_eng_0_engtype_3D", 0, 33.3},
      {u"pid_8_luid_0x00000000_0x0000aaaa_phys_0_eng_0_engtype_3D", 0, 40.4}};
  p.answers[&memoryTag].items = {{u"luid_0x00000000_0x0000aaaa_phys_0", 0, 6e9}};
  auto r = openWDDM(system(true));
  ASSERT_TRUE(r) << r.error().text();
  GPUs& w = **r;
  report::GPU want = gpu(0, "Radeon RX 7900 XTX", 24 * GiB);
  want.loadPercent = 74;
  want.memUsedBytes = 6'000'000'000;
  want.temperatureC = 45.2;
  want.fanPercent = 50;
  EXPECT_EQ(w.Read(), std::vector<report::GPU>{want});
  w.Close();
  // A second Close must do nothing: the query is closed once.
  w.Close();
  EXPECT_EQ(p.closes, 1);
  // Load and memory in use come from the closed counters and go missing; temperature and fan speed
  // come from the kernel interface and are still read.
  want.loadPercent.reset();
  want.memUsedBytes.reset();
  EXPECT_EQ(w.Read(), std::vector<report::GPU>{want});
}

TEST_F(WDDM, ReadWithoutAdaptersFallsBackToTheCounters) {
  // The first adapter has no memory in use and no load, so it is left out and the second gets
  // index 0. The engine counter has no scripted answer and returns pdhNoData, which counts as an
  // answer without instances.
  p.answers[&memoryTag].items = {{u"luid_0x00000000_0x0000aaaa_phys_0", 0, 0},
                                 {u"luid_0x00000000_0x0000bbbb_phys_0", 0, 2e9}};
  wddmSystem s = system(true);
  s.kmt.enumAdapters2 = nullptr;
  auto r = openWDDM(std::move(s));
  ASSERT_TRUE(r) << r.error().text();
  report::GPU want = gpu(0, "GPU", std::nullopt);
  want.memUsedBytes = 2'000'000'000;
  want.loadPercent = 0;  // the engine counter answered with no instance
  EXPECT_EQ((*r)->Read(), std::vector<report::GPU>{want});
}

}  // namespace
}  // namespace vintrel::collect
