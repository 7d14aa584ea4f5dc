/*
 * Checks the host reader's rules and the reader itself without any Windows call. The first tests
 * give the naming and load rules plain values from tables. The later ones build a reader with
 * newHost over a fakeSystem, which answers from an Answers record that the test fills and may
 * change between calls. Processor samples are used up in order, the first by newHost itself and
 * one more by each Read, so the order in the queue decides which call sees which sample.
 */
#include "internal/collect/host.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace vintrel::collect {
namespace {

using Strings = std::optional<std::vector<std::optional<std::string>>>;

TEST(WindowsName, Rule) {
  // An absent build or display stands for a registry value that is missing; an absent want means
  // no edition at all.
  struct Case {
    const char* what;
    std::optional<std::string> product, build, display, want;
  };
  // The build must parse as a whole number before it can rename the product: "22000" gives Windows
  // 11, while "22631a", " 22631" and a number too large to parse leave the name as it was.
  const Case cases[] = {
      {"Windows 11 keeps the old name", "Windows 10 Pro", "22000", "23H2", "Windows 11 Pro 23H2"},
      {"below build 22000", "Windows 10 Pro", "19045", "22H2", "Windows 10 Pro 22H2"},
      {"one below", "Windows 10 Pro", "21999", std::nullopt, "Windows 10 Pro"},
      {"only the first occurrence", "Windows 10 Windows 10", "22631", std::nullopt,
       "Windows 11 Windows 10"},
      {"no Windows 10 to replace", "Windows Server 2022", "26100", "24H2",
       "Windows Server 2022 24H2"},
      {"display version empty: no trailing blank", "Windows 10 Home", "19045", "",
       "Windows 10 Home"},
      {"build missing", "Windows 10 Pro", std::nullopt, "22H2", "Windows 10 Pro 22H2"},
      {"build not a number", "Windows 10 Pro", "22631a", std::nullopt, "Windows 10 Pro"},
      {"build empty", "Windows 10 Pro", "", std::nullopt, "Windows 10 Pro"},
      {"build with blanks", "Windows 10 Pro", " 22631", std::nullopt, "Windows 10 Pro"},
      {"build too large to parse", "Windows 10 Pro", "99999999999999999999", std::nullopt,
       "Windows 10 Pro"},
      {"negative build", "Windows 10 Pro", "-22631", std::nullopt, "Windows 10 Pro"},
      {"no product name", std::nullopt, "22631", "23H2", std::nullopt},
      {"empty product name", "", "22631", "23H2", " 23H2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(windowsName(c.product, c.build, c.display), c.want);
  }
}

TEST(ProcessorName, WhiteSpaceRunsBecomeOneBlank) {
  struct Case {
    std::string in, want;
  };
  // The input mixes blanks, tabs, line ends and Unicode spaces, and the lone byte \xff shows that
  // text which is not valid UTF-8 passes through unharmed.
  const Case cases[] = {
      {"  Intel(R) Core(TM)   i7-13700K ", "Intel(R) Core(TM) i7-13700K"},
      {"AMD Ryzen 9 7950X 16-Core Processor            ", "AMD Ryzen 9 7950X 16-Core Processor"},
      {"a\t\tb\r\nc", "a b c"},
      {"x\u00a0\u00a0y\u3000", "x y"},  // Unicode spaces count too
      {"   ", ""},
      {"", ""},
      {"caf\u00e9  \xff  z", "caf\u00e9 \xff z"},  // other bytes are kept as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(processorName(c.in), c.want);
  }
}

TEST(CpuLoad, RoundsToOneDecimalHalvesUp) {
  struct Case {
    std::uint64_t busy, total;
    double want;
  };
  // The halves are the delicate cases: 1'235 of 10'000 is 12.35 percent and must give 12.4, and
  // 9'995 is 99.95 and must give 100, while 9'994 stays at 99.9.
  const Case cases[] = {
      {1'234'567, 10'000'000, 12.3},
      {1'235, 10'000, 12.4},
      {5, 10'000, 0.1},
      {4, 10'000, 0},
      {0, 10'000, 0},
      {10'000, 10'000, 100},
      {9'995, 10'000, 100},
      {9'994, 10'000, 99.9},
      {1, 3, 33.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.busy << " of " << c.total);
    // Starts from a primed sample that is not zero, so a load taken from the totals instead of the
    // differences would fail. For 1 busy of 3, idle goes from 1000 to 1002 and kernel + user from
    // 5000 to 5003, which leaves 1 of 3, or 33.3.
    cpuSample s{1000, 5000, true};
    // The total is kernel + user, idle counted inside kernel.
    systemTimes now{1000 + (c.total - c.busy), 5000 + c.total / 2, c.total - c.total / 2};
    std::optional<double> got = cpuLoad(s, now);
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(*got, c.want);
    // The new sample must replace the old one, or the next load would cover the wrong interval.
    EXPECT_EQ(s.idle, now.idle);
    EXPECT_EQ(s.all, now.kernel + now.user);
  }
}

TEST(CpuLoad, NoFigureButTheSampleIsStored) {
  struct Case {
    const char* what;
    cpuSample prev;
    systemTimes now;
  };
  // Each row breaks one condition for a figure. In the last, idle grows by 4900 while the total
  // grows by only 200, so total minus idle would wrap around in unsigned arithmetic.
  const Case cases[] = {
      {"first sample", {0, 0, false}, {100, 200, 300}},
      {"same total", {100, 500, true}, {100, 300, 200}},
      {"total went backwards", {100, 500, true}, {150, 300, 100}},
      {"idle went backwards (counters reset)", {900, 500, true}, {100, 800, 200}},
      {"more idle than elapsed time (a jump)", {100, 500, true}, {5000, 600, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cpuSample s = c.prev;
    EXPECT_EQ(cpuLoad(s, c.now), std::nullopt);
    // Even a refused reading has to be stored and mark the sample as primed, since it is the base
    // for the next load.
    EXPECT_TRUE(s.primed);
    EXPECT_EQ(s.idle, c.now.idle);
    EXPECT_EQ(s.all, c.now.kernel + c.now.user);
  }
  // After a reset the next reading works again.
  cpuSample s{900, 500, true};
  ASSERT_EQ(cpuLoad(s, {100, 800, 200}), std::nullopt);
  // The refused reading left idle 100 and total 1000. This one has idle 600 and total 2000, so 500
  // of 1000 was idle and the load is 50.
  EXPECT_EQ(cpuLoad(s, {600, 1300, 700}), 50);
}

// Recorded answers, each source able to fail on its own.
struct Answers {
  // Registry values by subkey; a subkey that is not in the map acts as a key that cannot be
  // opened.
  std::map<std::string, Strings> keys;
  std::string hostname = "studio-pc";
  // One entry is taken from the front for each call of times(); an absent entry, or an empty
  // queue, is a failed call.
  std::deque<std::optional<systemTimes>> times;
  std::optional<memoryFigures> memory = memoryFigures{32'000'000'000, 12'000'000'000};
  std::uint64_t ticks = 3'600'500;
  int timesCalls = 0;
};

class fakeSystem final : public hostSystem {
 public:
  // The record is borrowed, not owned: it must outlive the reader, and a test can change it after
  // the reader is made.
  explicit fakeSystem(Answers* a) : a_(a) {}
  Strings machineStrings(std::string_view subkey,
                         std::span<const std::string_view> names) override {
    auto it = a_->keys.find(std::string(subkey));
    if (it == a_->keys.end() || !it->second) return std::nullopt;
    Strings v = it->second;
    // Gives one entry for each name asked for, as hostSystem requires; values the record lacks
    // become absent ones.
    v->resize(names.size());
    return v;
  }
  std::string hostname() override { return a_->hostname; }
  std::optional<systemTimes> times() override {
    // Counted before the queue is looked at, so failed calls count too.
    ++a_->timesCalls;
    if (a_->times.empty()) return std::nullopt;
    auto t = a_->times.front();
    a_->times.pop_front();
    return t;
  }
  std::optional<memoryFigures> memory() override { return a_->memory; }
  std::uint64_t tickCount() override { return a_->ticks; }

 private:
  Answers* a_;
};

constexpr const char* versionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* processorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

Answers busyPC() {
  Answers a;
  a.keys[versionKey] = std::vector<std::optional<std::string>>{"Windows 10 Pro", "22631", "23H2"};
  a.keys[processorKey] =
      std::vector<std::optional<std::string>>{"  13th Gen Intel(R) Core(TM)  i7-13700K "};
  // Between the samples kernel + user grows from 4000 to 5000 and idle from 1000 to 1750, which
  // leaves 250 busy of 1000.
  a.times = {systemTimes{1000, 3000, 1000}, systemTimes{1750, 4000, 1000}};
  return a;
}

TEST(WindowsHost, ReadsEveryFigure) {
  Answers a = busyPC();
  auto host = newHost(std::make_unique<fakeSystem>(&a));
  EXPECT_EQ(a.timesCalls, 1);  // the priming sample
  report::Host want;
  want.hostname = "studio-pc";
  want.os = "Windows 11 Pro 23H2";
  want.cpuModel = "13th Gen Intel(R) Core(TM) i7-13700K";
  want.cpuPercent = 25;  // 250 busy of 1000 since the reader was made
  want.memUsedBytes = 20'000'000'000;
  want.memTotalBytes = 32'000'000'000;
  // The record's 3'600'500 milliseconds become whole seconds, with the half second dropped.
  want.uptimeSeconds = 3600;
  EXPECT_EQ(host->Read(), want);
}

TEST(WindowsHost, EachSourceFailsAlone) {
  struct Case {
    const char* what;
    // Changes the answers before the reader is made; expect then changes the same figure in the
    // wanted section, so any other difference fails the case.
    void (*spoil)(Answers&);
    void (*expect)(report::Host&);
  };
  // The two GetSystemTimes cases differ in which sample is lost. Removing the last leaves Read
  // without one; clearing the first in place keeps the queue's length, so Read gets a good sample
  // but has nothing to compare it with.
  const Case cases[] = {
      {"version key missing", [](Answers& a) { a.keys.erase(versionKey); },
       [](report::Host& h) { h.os.reset(); }},
      {"no product name", [](Answers& a) { (*a.keys[versionKey])[0].reset(); },
       [](report::Host& h) { h.os.reset(); }},
      {"processor key missing", [](Answers& a) { a.keys.erase(processorKey); },
       [](report::Host& h) { h.cpuModel.reset(); }},
      {"no processor name", [](Answers& a) { (*a.keys[processorKey])[0].reset(); },
       [](report::Host& h) { h.cpuModel.reset(); }},
      {"host name call failed", [](Answers& a) { a.hostname.clear(); },
       [](report::Host& h) { h.hostname.clear(); }},
      {"GetSystemTimes failed on Read", [](Answers& a) { a.times.pop_back(); },
       [](report::Host& h) { h.cpuPercent.reset(); }},
      {"GetSystemTimes failed when made (not primed)", [](Answers& a) { a.times.front().reset(); },
       [](report::Host& h) { h.cpuPercent.reset(); }},
      {"GlobalMemoryStatusEx failed", [](Answers& a) { a.memory.reset(); },
       [](report::Host& h) {
         h.memUsedBytes.reset();
         // Without the call neither memory figure is known, whereas an impossible available
         // figure, as in the next case, costs only the used one.
         h.memTotalBytes.reset();
       }},
      {"more available than installed", [](Answers& a) { a.memory->availPhys = 40'000'000'000; },
       [](report::Host& h) { h.memUsedBytes.reset(); }},
      {"GetTickCount64 gave 0", [](Answers& a) { a.ticks = 0; },
       [](report::Host& h) { h.uptimeSeconds.reset(); }},
      {"uptime just under a minute", [](Answers& a) { a.ticks = 59'999; },
       [](report::Host& h) { h.uptimeSeconds = 59; }},
      {"uptime a minute", [](Answers& a) { a.ticks = 60'000; },
       [](report::Host& h) { h.uptimeSeconds = 60; }},
  };
  Answers good = busyPC();
  // The section from unspoilt answers is the base of each expectation.
  report::Host all = newHost(std::make_unique<fakeSystem>(&good))->Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needs a fresh record for each case, since making a reader and calling Read use up the
    // samples.
    Answers a = busyPC();
    c.spoil(a);
    report::Host want = all;
    c.expect(want);
    EXPECT_EQ(newHost(std::make_unique<fakeSystem>(&a))->Read(), want);
  }
}

TEST(WindowsHost, EachReadGivesTheLoadSinceThePrevious) {
  Answers a = busyPC();
  // The first sample primes the reader. The second gives 500 idle of 1000, so 50. After the
  // failure, the fourth is measured against the second: idle grew by 100 while the total grew by
  // 1000, so 90.
  a.times = {systemTimes{0, 1000, 0}, systemTimes{500, 2000, 0}, std::nullopt,
             systemTimes{600, 3000, 0}, systemTimes{600, 3000, 0}};
  auto host = newHost(std::make_unique<fakeSystem>(&a));
  EXPECT_EQ(host->Read().cpuPercent, 50);
  // A failed sample leaves the stored one as it was: the next load spans both intervals.
  EXPECT_EQ(host->Read().cpuPercent, std::nullopt);
  EXPECT_EQ(host->Read().cpuPercent, 90);
  EXPECT_EQ(host->Read().cpuPercent, std::nullopt);  // no time passed
}

// Edition and processor name are read once: a later change in the registry is not seen.
TEST(WindowsHost, RegistryIsReadOnce) {
  Answers a = busyPC();
  auto host = newHost(std::make_unique<fakeSystem>(&a));
  // With the keys gone, a second look at the registry would give neither name.
  a.keys.clear();
  report::Host h = host->Read();
  EXPECT_EQ(h.os, "Windows 11 Pro 23H2");
  EXPECT_EQ(h.cpuModel, "13th Gen Intel(R) Core(TM) i7-13700K");
}

}  // namespace
}  // namespace vintrel::collect
