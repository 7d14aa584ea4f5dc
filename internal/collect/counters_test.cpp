/*
 * Checks how GPU counter samples become figures per adapter, first in the pure functions and then
 * through a reader that calls a fake PDH. The first tests hand sample lists straight to gpuLoad
 * and dedicatedUsage, and set the name matchers against regular expressions over thousands of
 * mutated names. The Counters tests script the fake's answers in one shared record, then run the
 * reader through opening, sampling and closing. They tell a counter that answered with no instance
 * from one that failed, and check that one counter's failure leaves the other's figures alone.
 */
#include "internal/collect/counters.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "internal/collect/wddm.h"
#include "internal/collect/wddm_fakes_test.h"

namespace vintrel::collect {
namespace {

using namespace fakes;

TEST(GpuLoad, SumsPerEngineKeepsTheBusiestPerAdapter) {
  struct Case {
    const char* what;
    std::vector<pdhSample> samples;
    loadMap want;
  };
  // An empty type gives a name ending in "_engtype_", which still counts as an engine instance.
  auto eng = [](int pid, const char* luid, int phys, int eng, const char* type) {
    return "pid_" + std::to_string(pid) + "_luid_" + luid + "_phys_" + std::to_string(phys) +
           "_eng_" + std::to_string(eng) + "_engtype_" + type;
  };
  // Lower case, because these double as the expected map keys and gpuLoad lowers the LUID it
  // stores.
  const char* L = "0x00000000_0x0000abcd";
  const char* M = "0x00000001_0x00001234";
  // Rounding must follow the sum: 30.4 + 20.3 + 10.1 = 60.8 gives 61, while rounding each sample
  // first would give 60. An engine is told apart by LUID, phys and eng together, so 60 and 70 on
  // two physical adapters give 70, not a capped 130. The numbers are compared as text: "1" and
  // "01" are two engines of 30 each, not one of 60.
  const Case cases[] = {
      {"three processes on one engine",
       {{eng(1, L, 0, 3, "3D"), 30.4},
        {eng(2, L, 0, 3, "3D"), 20.3},
        {eng(3, L, 0, 3, "3D"), 10.1}},
       {{L, 61}}},
      {"the busiest engine",
       {{eng(1, L, 0, 0, "3D"), 35}, {eng(1, L, 0, 1, "Copy"), 80}, {eng(2, L, 0, 0, "3D"), 0}},
       {{L, 80}}},
      {"engines of two physical adapters count apart",
       {{eng(1, L, 0, 0, "3D"), 60}, {eng(1, L, 1, 0, "3D"), 70}},
       {{L, 70}}},
      {"capped at 100", {{eng(1, L, 0, 0, "3D"), 70}, {eng(2, L, 0, 0, "3D"), 50}}, {{L, 100}}},
      {"half rounds up", {{eng(1, L, 0, 0, "3D"), 0.5}}, {{L, 1}}},
      {"below half rounds down", {{eng(1, L, 0, 0, "3D"), 0.49}}, {{L, 0}}},
      {"upper-case LUID is lowered",
       {{eng(1, "0x00000000_0x0000ABCD", 0, 0, "3D"), 10}, {eng(2, L, 0, 0, "3D"), 5}},
       {{L, 15}}},
      {"any engine type",
       {{eng(1, L, 0, 0, "VideoDecode"), 4}, {eng(1, M, 0, 2, ""), 9}},
       {{L, 4}, {M, 9}}},
      {"negative and NaN values skipped",
       {{eng(1, L, 0, 0, "3D"), -5},
        {eng(2, L, 0, 0, "3D"), std::nan("")},
        {eng(3, L, 0, 0, "3D"), 2}},
       {{L, 2}}},
      {"only skipped values: no entry", {{eng(1, M, 0, 0, "3D"), -1}}, {}},
      {"other names ignored",
       {{"luid_0x00000000_0x0000abcd_phys_0", 50},
        {"_Total", 99},
        {"", 1},
        {"pid_12_luid_0x0000000_0x0000abcd_phys_0_eng_0_engtype_3D", 7}},
       {}},
      {"engine numbers as written",
       {{eng(1, L, 0, 1, "3D"), 30},
        {"pid_1_luid_" + std::string(L) + "_phys_0_eng_01_engtype_3D", 30}},
       {{L, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole maps, so an unexpected extra adapter fails as surely as a wrong figure. Exact
    // equality of doubles is fine here because the loads are whole numbers.
    EXPECT_EQ(gpuLoad(c.samples), c.want);
  }
}

TEST(DedicatedUsage, SumsPhysicalAdaptersPerLUID) {
  struct Case {
    const char* what;
    std::vector<pdhSample> samples;
    usageMap want;
  };
  // Fractions of a byte are cut off, not rounded: 1023.99 gives 1023. A sum too large for 64 bits
  // must stay at UINT64_MAX: after 1e30 has filled the entry, adding 5 with plain unsigned
  // arithmetic would wrap round to 4. A zero still makes an entry, while a negative or NaN value
  // makes none.
  const Case cases[] = {
      {"two physical adapters",
       {{"luid_0x00000000_0x0000ABCD_phys_0", 1.5e9}, {"luid_0x00000000_0x0000abcd_phys_1", 0.5e9}},
       {{"0x00000000_0x0000abcd", 2'000'000'000}}},
      {"truncated",
       {{"luid_0x00000000_0x00000001_phys_0", 1023.99}},
       {{"0x00000000_0x00000001", 1023}}},
      {"zero kept", {{"luid_0x00000000_0x00000001_phys_0", 0}}, {{"0x00000000_0x00000001", 0}}},
      {"anchored at the end",
       {{"luid_0x00000000_0x00000001_phys_0_extra", 5},
        {"luid_0x00000000_0x00000001_phys_", 5},
        {"xluid_0x00000000_0x00000001_phys_0", 5}},
       {}},
      {"negative, NaN and engine names skipped",
       {{"luid_0x00000000_0x00000001_phys_0", -1},
        {"luid_0x00000000_0x00000001_phys_1", std::nan("")},
        {"pid_1_luid_0x00000000_0x00000001_phys_0_eng_0_engtype_3D", 7}},
       {}},
      {"beyond 64 bits saturates",
       {{"luid_0x00000000_0x00000001_phys_0", 1e30},
        {"luid_0x00000000_0x00000001_phys_1", 5},
        {"luid_0x00000000_0x00000002_phys_0", INFINITY}},
       {{"0x00000000_0x00000001", UINT64_MAX}, {"0x00000000_0x00000002", UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dedicatedUsage(c.samples), c.want);
  }
}

// The hand-written matchers must agree with the patterns they stand for, on valid names
// and on names broken in every way a mutation can break them.
TEST(InstanceMatchers, AgreeWithTheRegularExpressions) {
  // Open at the end, since anything may follow "_engtype_"; the memory pattern below is closed by
  // "$", so a trailing "_extra" rules a name out. The three groups line up with luid, phys and
  // eng.
  const std::regex engine(
      R"(^pid_\d+_luid_(0x[0-9a-fA-F]{8}_0x[0-9a-fA-F]{8})_phys_(\d+)_eng_(\d+)_engtype_)");
  const std::regex memory(R"(^luid_(0x[0-9a-fA-F]{8}_0x[0-9a-fA-F]{8})_phys_\d+$)");
  std::vector<std::string> names = {
      "pid_1234_luid_0x00000000_0x0000D1A2_phys_0_eng_3_engtype_3D",
      "pid_0_luid_0xFFFFFFFF_0xabcdef01_phys_12_eng_0_engtype_",
      "luid_0x00000000_0x0000D1A2_phys_0",
      "luid_0x0000000A_0x0000d1a2_phys_123",
      "pid_1234_luid_0x00000000_0x0000D1A2_phys_0_eng_3_engtype",
      "pid__luid_0x00000000_0x0000D1A2_phys_0_eng_3_engtype_3D",
      "pid_1_luid_0X00000000_0x0000D1A2_phys_0_eng_3_engtype_3D",
      "pid_1_luid_0x000000000_0x0000D1A2_phys_0_eng_3_engtype_3D",
      "luid_0x00000000_0x0000D1A2_phys_0\n",
      "luid_0x00000000_0x0000D1A2_phys_",
      "",
  };
  // Mutations of valid names: characters dropped, doubled or replaced by ones that
  // matter to the patterns.
  const std::string alphabet = "0123456789abcdefxABCDEFX_pidluhysengtyp \n\xc3\xa9";
  // A fixed seed, with plain remainders in place of library distributions, gives the same names on
  // each run and standard library, so a failure can be repeated.
  std::mt19937 rng(20240601);
  // The first four names are the valid ones, two engine and two memory, so new valid samples must
  // go in with them at the top and this count must follow. It is a copy because names grows in the
  // loop below.
  const std::vector<std::string> seeds(names.begin(), names.begin() + 4);
  for (int i = 0; i < 4000; ++i) {
    std::string s = seeds[i % seeds.size()];
    // One to three edits: few enough that some results still match, which the counts at the end
    // rely on.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      // The position may be one past the end. Only the insertion can use it, as an append; the
      // other edits check for it and leave the name as it is.
      std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1:
          if (at < s.size()) s.insert(at, 1, s[at]);
          break;
        case 2:
          if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()];
          break;
        default:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    names.push_back(s);
  }
  int engines = 0;
  int memories = 0;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    std::smatch m;
    const bool e = std::regex_search(n, m, engine);
    // The result holds views into n, which stays valid because names no longer grows in this loop.
    std::optional<engineInstance> got = matchEngine(n);
    // Stops the test on a disagreement, so that got is not read below when it is empty.
    ASSERT_EQ(got.has_value(), e);
    if (e) {
      ++engines;
      EXPECT_EQ(got->luid, m[1].str());
      EXPECT_EQ(got->phys, m[2].str());
      EXPECT_EQ(got->eng, m[3].str());
    }
    const bool mm = std::regex_search(n, m, memory);
    std::optional<std::string_view> luid = matchMemory(n);
    ASSERT_EQ(luid.has_value(), mm);
    if (mm) {
      ++memories;
      EXPECT_EQ(*luid, m[1].str());
    }
  }
  // Both sides of each pattern were exercised.
  EXPECT_GT(engines, 50);
  EXPECT_GT(memories, 50);
  // With 11 listed names and 4000 mutants, fewer than 3011 may match, so over 1000 names test
  // rejection.
  EXPECT_LT(engines + memories, static_cast<int>(names.size()) - 1000);
}

// Points the fakes' shared pdh at this test's own record, so what a test sets in p is what the
// reader meets, and the call counts can be read back from p. Readers are locals of the test body,
// so they are gone before TearDown clears the pointer.
class Counters : public testing::Test {
 protected:
  void SetUp() override { pdh = &p; }
  void TearDown() override { pdh = nullptr; }
  wddm reader() { return wddm(wddmSystem{{}, fakePDH(), nullptr}); }

  Pdh p;
};

TEST_F(Counters, SamplesKeepsValidInstances) {
  // Both the valid and the new-data status count as good; the third item is dropped for its status
  // alone. The -4 comes through because samples does not judge values: gpuLoad and dedicatedUsage
  // skip negatives later.
  p.answers[&engineTag].items = {{u"a", pdhCStatusValidData, 1.5},
                                 {u"b", pdhCStatusNewData, 2},
                                 {u"c", 0xC0000BC6u, 3},  // PDH_CSTATUS_INVALID_DATA
                                 {u"d\u00e9", pdhCStatusValidData, -4}};
  wddm w = reader();
  auto [list, ok] = w.samples(&engineTag);
  EXPECT_TRUE(ok);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].instance, "a");
  EXPECT_EQ(list[0].value, 1.5);
  EXPECT_EQ(list[1].instance, "b");
  EXPECT_EQ(list[2].instance, "d\u00e9");
  EXPECT_EQ(list[2].value, -4);
}

TEST_F(Counters, SamplesAnswers) {
  struct Case {
    const char* what;
    std::optional<Answer> answer;  // none: PDH_NO_DATA
    bool wantOK;
    std::vector<std::string> wantNames;
  };
  const std::vector<Item> two = {{u"x", 0, 1}, {u"yz", 0, 2}};
  // An empty list has two meanings, told apart by ok: no instances or a count of 0 is an answer, a
  // failed call is not. Two items take 48 bytes at 24 each, so a reported size of 24 is too small
  // and the fill fails. A count of 1000 must not be believed: the names behind the items leave no
  // room for a third.
  const Case cases[] = {
      {"no instances", std::nullopt, true, {}},
      {"a size of 0 with more data", Answer{.size = 0u, .items = two}, false, {}},
      {"size request fails",
       Answer{.sizeStatus = static_cast<pdhStatus>(0xC0000BBAu), .items = two},
       false,
       {}},
      {"size request succeeds without a buffer",
       Answer{.sizeStatus = pdhSuccess, .items = two},
       false,
       {}},
      {"fill fails",
       Answer{.fillStatus = static_cast<pdhStatus>(0xC0000BBAu), .items = two},
       false,
       {}},
      {"instances grew between the calls", Answer{.size = 24u, .items = two}, false, {}},
      {"count of 0", Answer{.count = 0u, .items = two}, true, {}},
      {"count beyond the buffer", Answer{.count = 1000u, .items = two}, true, {"x", "yz"}},
      // The buffer ends right after the name (48 bytes of items, then 4 and 4 of names).
      {"last name without its zero", Answer{.unterminated = true, .items = two}, true, {"x", "yz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the case with no answer would meet the one left by the case before.
    p.answers.clear();
    if (c.answer) p.answers[&engineTag] = *c.answer;
    wddm w = reader();
    auto [list, ok] = w.samples(&engineTag);
    EXPECT_EQ(ok, c.wantOK);
    std::vector<std::string> names;
    for (const pdhSample& s : list) names.push_back(s.instance);
    EXPECT_EQ(names, c.wantNames);
  }
  wddm w = reader();
  // A null counter handle must give a failure, not an empty success.
  auto [list, ok] = w.samples(nullptr);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(ok);
}

TEST_F(Counters, OpenAndSample) {
  p.answers[&engineTag].items = {
      {u"pid_4_luid_0x00000000_0x0000abcd_phys_0_eng_0_engtype_3D", 0, 40}};
  // Upper case here and lower case in the engine name: both must end under the same key, so that
  // load and memory can be joined by LUID.
  p.answers[&memoryTag].items = {{u"luid_0x00000000_0x0000ABCD_phys_0", 0, 3e9}};
  wddm w = reader();
  w.openCounters();
  EXPECT_EQ(w.query(), &queryTag);
  EXPECT_EQ(w.engine(), &engineTag);
  EXPECT_EQ(w.memory(), &memoryTag);
  EXPECT_EQ(p.collects, 1);  // the first collection only sets the rates going
  EXPECT_EQ(p.arrayCalls, 0);
  counterFigures f = w.counters();
  EXPECT_EQ(f.load, (loadMap{{"0x00000000_0x0000abcd", 40}}));
  EXPECT_EQ(f.used, (usageMap{{"0x00000000_0x0000abcd", 3'000'000'000}}));
  EXPECT_TRUE(f.loadOK);
  w.Close();
  // A second Close must do nothing, as the single counted close shows.
  w.Close();
  EXPECT_EQ(p.closes, 1);
  EXPECT_EQ(w.query(), nullptr);
  f = w.counters();
  EXPECT_FALSE(f.loadOK);
}

TEST_F(Counters, FailuresLeaveOnlyTheirFiguresOut) {
  // Written out instead of taken from the header's constants. If the reader asked for another
  // path, the failure set under this one would not reach it and the case would fail.
  const std::u16string enginePath = u"\\GPU Engine(*)\\Utilization Percentage";
  const std::u16string memoryPath = u"\\GPU Adapter Memory(*)\\Dedicated Usage";
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture and are handed the paths as
    // arguments.
    void (*spoil)(Pdh&, const std::u16string&, const std::u16string&);
    bool wantLoad, wantLoadOK, wantUsed;
  };
  // A lost query or collection takes both figures away, a missing counter only its own. In the
  // last case the engine counter answers with no instance, so load is empty while loadOK stays
  // true.
  const Case cases[] = {
      {"query does not open",
       [](Pdh& p, const std::u16string&, const std::u16string&) { p.open = pdhStatus{5}; }, false,
       false, false},
      {"engine counter missing (0xC0000BB9)",
       [](Pdh& p, const std::u16string& e, const std::u16string&) {
         p.add[e] = static_cast<pdhStatus>(0xC0000BB9u);
       },
       false, false, true},
      {"memory counter missing",
       [](Pdh& p, const std::u16string&, const std::u16string& m) {
         p.add[m] = static_cast<pdhStatus>(0xC0000BB9u);
       },
       true, true, false},
      {"collection fails",
       [](Pdh& p, const std::u16string&, const std::u16string&) { p.collect = pdhNoData; }, false,
       false, false},
      {"engine counter has no instance",
       [](Pdh& p, const std::u16string&, const std::u16string&) { p.answers.erase(&engineTag); },
       false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigns over the same object, so pdh still points at it while settings and counts from the
    // last case are gone.
    p = Pdh{};
    p.answers[&engineTag].items = {
        {u"pid_4_luid_0x00000000_0x0000abcd_phys_0_eng_0_engtype_3D", 0, 40}};
    p.answers[&memoryTag].items = {{u"luid_0x00000000_0x0000abcd_phys_0", 0, 3e9}};
    // Must come after the good answers are filled in, since one case erases an answer, and before
    // openCounters, where the query and counters are set up.
    c.spoil(p, enginePath, memoryPath);
    wddm w = reader();
    w.openCounters();
    counterFigures f = w.counters();
    EXPECT_EQ(!f.load.empty(), c.wantLoad);
    EXPECT_EQ(f.loadOK, c.wantLoadOK);
    EXPECT_EQ(!f.used.empty(), c.wantUsed);
  }
}

}  // namespace
}  // namespace vintrel::collect
