#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/logx/logx.h"

namespace vintrel::logx {
namespace {

// For the journal each line starts with its priority, and the time of day is left to it.
TEST(Journal, PriorityPrefixesAndNoTime) {
  std::vector<std::string> lines;
  Console c;
  c.W = [&](std::string_view l) { lines.emplace_back(l); };
  c.Journal = true;
  c.Error("Can't start: no configuration.");
  c.Warning("Can't reach the dashboard at https://d: timed out.");
  c.Info("Reporting to the dashboard again.");
  c.write("", "Stopped.");
  const std::vector<std::string> want = {
      "<3>error: Can't start: no configuration.\n",
      "<4>warning: Can't reach the dashboard at https://d: timed out.\n",
      "<6>Reporting to the dashboard again.\n",
      "<6>Stopped.\n",
  };
  EXPECT_EQ(lines, want);
}

TEST(Journal, StreamMatches) {
  struct Case {
    const char* stream;
    bool want;
  };
  const Case cases[] = {
      {"2049:131077", true}, {"2049:131078", false},   {"2050:131077", false},
      {"", false},           {"2049:131077\n", false}, {"garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(journalStreamMatches(c.stream, 2049, 131077), c.want);
  }
}

}  // namespace
}  // namespace vintrel::logx
