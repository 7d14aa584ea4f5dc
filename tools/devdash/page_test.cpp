// The page's rules apart from HTTP: a PC's state as the page shows it, and the load
// history behind its plot.
#include <gtest/gtest.h>

#include "tools/devdash/history.h"
#include "tools/devdash/page.h"

namespace vintrel::devdash {
namespace {

TEST(PageState, GoneQuietAfterThreeOfTheAgentsIntervals) {
  constexpr Seconds kLast = 1717270496;
  struct Case {
    const char* name;
    std::string lastState;
    bool reported;
    std::int64_t interval;
    Seconds elapsed;
    std::string_view want;
  };
  const Case cases[] = {
      {"never reported", "", false, 10, 10000, "not reported yet"},
      {"just reported", "running", true, 10, 0, "running"},
      {"three intervals, not more", "running", true, 10, 30, "running"},
      {"a second beyond three", "running", true, 10, 31, "gone quiet"},
      // The agent never reports faster than every 2 s, nor slower than every 300 s,
      // and takes 5 s for an interval of 0: the rule counts the pace it keeps.
      {"asked for 1 s: paced at 2 s", "running", true, 1, 6, "running"},
      {"asked for 1 s: quiet after 6 s", "running", true, 1, 7, "gone quiet"},
      {"asked for 0: paced at 5 s", "running", true, 0, 15, "running"},
      {"asked for 0: quiet after 15 s", "running", true, 0, 16, "gone quiet"},
      {"asked for -3: paced at 5 s", "running", true, -3, 16, "gone quiet"},
      {"asked for 900: paced at 300 s", "running", true, 900, 900, "running"},
      {"asked for 900: quiet after 900 s", "running", true, 900, 901, "gone quiet"},
      // A PC that said it sleeps or stops is expected to be silent.
      {"sleeping for a day", "sleeping", true, 10, 86400, "sleeping"},
      {"stopped a day ago", "stopping", true, 10, 86400, "stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PC pc;
    pc.intervalSeconds = c.interval;
    pc.lastState = c.lastState;
    if (c.reported) pc.lastReportAt = kLast;
    EXPECT_EQ(pcState(pc, kLast + c.elapsed), c.want);
  }
}

TEST(PageHistory, SampleOfAReport) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<double> cpu, gpu;
  };
  const Case cases[] = {
      {"one GPU", R"({"host":{"cpuPercent":12.5},"gpus":[{"loadPercent":97}]})", 12.5, 97},
      {"the mean of the GPUs that read",
       R"({"host":{"cpuPercent":0},"gpus":[{"loadPercent":90},{"loadPercent":null},{"loadPercent":30}]})",
       0, 60},
      {"no GPU", R"({"host":{"cpuPercent":3},"gpus":[]})", 3, std::nullopt},
      {"no CPU figure", R"({"host":{"cpuPercent":null},"gpus":[{"loadPercent":5}]})", std::nullopt,
       5},
      {"not JSON", "{", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s = sampleOf(77, c.body);
    EXPECT_EQ(s.at, 77);
    EXPECT_EQ(s.cpu, c.cpu);
    EXPECT_EQ(s.gpu, c.gpu);
  }
}

TEST(PageHistory, KeepsTheLastHourOnly) {
  History h;
  constexpr Seconds t0 = 1000000;
  h.add(1, {.at = t0, .cpu = 1});
  h.add(1, {.at = t0 + 1800, .cpu = 2});
  h.add(2, {.at = t0 + 1800, .cpu = 9});
  h.add(1, {.at = t0 + 1700, .cpu = 3});  // older than the newest: ignored
  ASSERT_EQ(h.samples(1, t0 + 1800).size(), 2u);
  // An hour after the first, it is still in; a second later it is not.
  EXPECT_EQ(h.samples(1, t0 + History::kSpan).size(), 2u);
  auto later = h.samples(1, t0 + History::kSpan + 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].cpu, 2);
  EXPECT_TRUE(h.samples(1, t0 + 1800 + History::kSpan + 1).empty());
  EXPECT_EQ(h.samples(2, t0 + 1800).size(), 1u);
  EXPECT_TRUE(h.samples(3, t0).empty());
}

TEST(PageHistory, BoundedInCountAtAnyPace) {
  History h;
  for (Seconds t = 0; t < 3 * static_cast<Seconds>(History::kMaxSamples); ++t) {
    h.add(1, {.at = 5000 + t / 3, .cpu = static_cast<double>(t)});
  }
  auto kept = h.samples(1, 5000 + static_cast<Seconds>(History::kMaxSamples));
  ASSERT_EQ(kept.size(), History::kMaxSamples);
  EXPECT_EQ(kept.back().cpu, 3.0 * History::kMaxSamples - 1);  // the newest are the ones kept
}

}  // namespace
}  // namespace vintrel::devdash
