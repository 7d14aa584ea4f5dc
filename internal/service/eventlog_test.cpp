/*
 * Calls EventLog through the logx::Logger interface with a writer that records instead of calling
 * Windows, so the mapping from operation to type, id and text is checked on any system. The ids
 * and type numbers are written out as literals, so a changed constant in the header fails here.
 */
#include "internal/service/eventlog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vintrel::service {
namespace {

struct Entry {
  EventType type;
  std::uint32_t id;
  // A copy, since the view given to the writer need not outlive the call.
  std::string text;
  bool operator==(const Entry&) const = default;
};

TEST(EventLog, EachOperationWritesItsTypeAndIDWithTheTextAsItsOneString) {
  struct Case {
    const char* name;
    std::function<void(logx::Logger&)> call;
    Entry want;
  } cases[] = {
      {"info",
       [](logx::Logger& l) { l.Info("Vintrel agent 0.3.0 reporting."); },
       {EventType::Information, 1, "Vintrel agent 0.3.0 reporting."}},
      {"warning",
       [](logx::Logger& l) { l.Warning("Can't reach the dashboard."); },
       {EventType::Warning, 2, "Can't reach the dashboard."}},
      {"error",
       [](logx::Logger& l) { l.Error("Can't start: no."); },
       {EventType::Error, 3, "Can't start: no."}},
      {"an empty error", [](logx::Logger& l) { l.Error(""); }, {EventType::Error, 3, ""}},
      {"text beyond ASCII",
       [](logx::Logger& l) { l.Info("caf\xc3\xa9 \xf0\x9d\x84\x9e"); },
       {EventType::Information, 1, "caf\xc3\xa9 \xf0\x9d\x84\x9e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> got;
    EventLog log([&](EventType type, std::uint32_t id, std::string_view text) {
      got.push_back({type, id, std::string(text)});
    });
    c.call(log);
    // Comparing the whole vector also fails on a lost event or a second one.
    EXPECT_EQ(got, std::vector<Entry>{c.want});
  }
  // The numbers ReportEvent takes.
  EXPECT_EQ(static_cast<int>(EventType::Error), 1);
  EXPECT_EQ(static_cast<int>(EventType::Warning), 2);
  EXPECT_EQ(static_cast<int>(EventType::Information), 4);
}

}  // namespace
}  // namespace vintrel::service
