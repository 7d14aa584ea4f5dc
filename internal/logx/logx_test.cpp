#include "internal/logx/logx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/logx/logx_test.h"
#include "tests/support/streams.h"

namespace vintrel::logx {
namespace {

using namespace std::chrono;

// 2024-06-01T14:03:09.750Z.
system_clock::time_point fixedNow() { return sys_days{2024y / June / 1} + 14h + 3min + 9s + 750ms; }

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setClockForTesting(&fixedNow);
    setTimeZone("UTC0");
  }
  void TearDown() override {
    setClockForTesting(nullptr);
    restoreTimeZone();
  }

  // A console that records each call of its writer.
  Console recording() {
    Console c;
    c.W = [this](std::string_view line) { calls.emplace_back(line); };
    return c;
  }

  std::vector<std::string> calls;
};

TEST_F(ConsoleTest, LineFormats) {
  struct Case {
    const char* name;
    void (*log)(Console&);
    std::string want;
  };
  const Case cases[] = {
      {"warning", [](Console& c) { c.Warning("x"); }, "14:03:09 warning: x\n"},
      {"info", [](Console& c) { c.Info("Reporting every 30 s."); },
       "14:03:09 Reporting every 30 s.\n"},
      {"empty info", [](Console& c) { c.Info(""); }, "14:03:09 \n"},
      {"error", [](Console& c) { c.Error("Boom."); }, "14:03:09 error: Boom.\n"},
      {"write without prefix", [](Console& c) { c.write("", "Stopped."); }, "14:03:09 Stopped.\n"},
      {"printable text kept byte for byte", [](Console& c) { c.Info("a b \xE2\x80\xA6 \"q\" \\"); },
       "14:03:09 a b \xE2\x80\xA6 \"q\" \\\n"},
      // A peer's text can't clear the screen or start a forged line of its own.
      {"controls escaped",
       [](Console& c) { c.Warning("Ollama said: \x1b[2J\r\n14:03:10 Reporting again.\t\xFF"); },
       "14:03:09 warning: Ollama said: \\x1b[2J\\r\\n14:03:10 Reporting again.\\t\\xff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    Console console = recording();
    c.log(console);
    // One call per line, with the whole line in it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.want);
  }
}

TEST_F(ConsoleTest, UsesTheLocalTimeZone) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // Both the C library here and the Windows runtime read these TZ forms: a name, then
  // the hours (and minutes) to add to local time to get UTC.
  const Case cases[] = {
      {"UTC0", "14:03:09 x\n"},
      {"IST-5:30", "19:33:09 x\n"},
      {"EST5", "09:03:09 x\n"},
      {"ABC-10", "00:03:09 x\n"},  // past midnight: the next day's time of day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setTimeZone(c.tz);
    calls.clear();
    recording().Info("x");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.want);
  }
}

TEST_F(ConsoleTest, CopiesKeepTheWriter) {
  Console a = recording();
  Console b = a;
  Logger& logger = b;
  logger.Warning("copied");
  EXPECT_EQ(calls, std::vector<std::string>{"14:03:09 warning: copied\n"});
}

TEST_F(ConsoleTest, WithoutAWriterWritesToStandardErrorOnly) {
  test::Captured got = test::captureStandardStreams([] {
    Console c;
    c.Info("to stderr");
    c.Warning("careful");
  });
  EXPECT_EQ(got.err, "14:03:09 to stderr\n14:03:09 warning: careful\n");
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace vintrel::logx
