/*
 * Checks the health document by its exact JSON, by a round trip, and by reading texts that are
 * damaged or out of range. The length test goes through both functions as well.
 */
#include "internal/report/health.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::report {
namespace {

TEST(Health, WrittenWithEveryMemberNullWhenAbsent) {
  Health h;
  h.acceptedAt = "2026-12-29T14:02:00Z";
  h.intervalSeconds = 10;
  EXPECT_EQ(encodeHealth(h),
            R"({"startedAt":null,"acceptedAt":"2026-12-29T14:02:00Z","intervalSeconds":10,)"
            R"("trouble":null,"troubleSince":null,"troubleStatus":null,"startError":null})");
  // The round trip gives back an equal value because the time is already in UTC form and 10 is
  // within range.
  EXPECT_EQ(decodeHealth(encodeHealth(h)), h);
}

// Whatever stands in the registry is checked before it reaches a screen.
TEST(Health, ReadBackLeniently) {
  struct Case {
    const char* name;
    std::string text;
    // Absent when the whole document is refused; an empty Health when it was read but its bad
    // members were dropped.
    std::optional<Health> want;
  };
  // 14:02 at +01:00 is 13:02 UTC, and "TROUBLE" must fill trouble, so member names match whatever
  // their case.
  Health trouble;
  trouble.trouble = "Can't reach the dashboard at https://d.example.com: timed out";
  trouble.troubleSince = "2026-12-29T13:02:00Z";
  trouble.troubleStatus = 403;
  const Case cases[] = {
      {"not JSON", "{", std::nullopt},
      {"a member of the wrong type", R"({"intervalSeconds":"10"})", std::nullopt},
      {"empty object", "{}", Health{}},
      {"an offset becomes UTC, other members are ignored",
       R"({"TROUBLE":"Can't reach the dashboard at https://d.example.com: timed out",)"
       R"("troubleSince":"2026-12-29T14:02:00+01:00","troubleStatus":403,"extra":[1]})",
       trouble},
      {"no time, a bad interval and status",
       R"({"acceptedAt":"yesterday","intervalSeconds":0,"troubleStatus":7})", Health{}},
      {"an interval too long", R"({"intervalSeconds":86401})", Health{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeHealth(c.text), c.want);
  }
}

TEST(Health, LongTextsAreCutAtACharacterBoundary) {
  Health h;
  h.trouble = "a";  // then "é" (two bytes) over and over: the cut never splits one
  // Each "é" begins at an odd offset, so byte 1021 begins one and the cut falls there: "a", 510 of
  // them and the ellipsis make 1024 bytes.
  for (int i = 0; i < 1000; ++i) *h.trouble += "\xC3\xA9";
  h.startError = std::string(5000, 'x');
  auto back = decodeHealth(encodeHealth(h));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->trouble && back->startError);
  EXPECT_LE(back->trouble->size(), kHealthTextLimit);
  EXPECT_TRUE(back->trouble->ends_with("\xC3\xA9\u2026")) << *back->trouble;
  EXPECT_EQ(*back->startError, std::string(kHealthTextLimit - 3, 'x') + "\u2026");
}

}  // namespace
}  // namespace vintrel::report
