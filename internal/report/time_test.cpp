/*
 * Checks that points in time and RFC 3339 texts come out in one 20-character UTC form, or as
 * absent. Time is fed points directly, while timeText and rewriteTime get the same texts and must
 * agree, although one goes through a microsecond count and the other moves the calendar date by
 * hand. Two tables hold literal expected results; the last test crosses edge values and takes
 * timeText as the reference for rewriteTime.
 */
#include "internal/report/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace vintrel::report {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Time floors instead of cutting toward zero: the 1969 row is half a second before the epoch, and
// cutting would give 1970-01-01T00:00:00Z. ZeroTime is absent, yet one microsecond later prints
// that very second, because the range test sees the full point before the fraction is dropped.
TEST(TimeTest, WritesUTCWithWholeSeconds) {
  struct Case {
    const char* name;
    TimePoint t;
    std::optional<std::string> want;
  };
  const sys_days june1 = 2024y / June / 1;
  const Case cases[] = {
      {"plain", june1 + 19h + 34min + 56s, "2024-06-01T19:34:56Z"},
      {"fraction dropped, not rounded", june1 + 19h + 34min + 56s + 999999us,
       "2024-06-01T19:34:56Z"},
      {"before 1970, fraction dropped toward the earlier second",
       TimePoint{sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms},
       "1969-12-31T23:59:59Z"},
      {"unix epoch", TimePoint{sys_days{1970y / 1 / 1}}, "1970-01-01T00:00:00Z"},
      {"zero point", ZeroTime, std::nullopt},
      {"just after the zero point", ZeroTime + 1s, "0001-01-01T00:00:01Z"},
      {"a microsecond after the zero point", ZeroTime + 1us, "0001-01-01T00:00:00Z"},
      {"year 0", ZeroTime - 1s, std::nullopt},
      {"last second of 9999", TimePoint{sys_days{9999y / December / 31} + 23h + 59min + 59s},
       "9999-12-31T23:59:59Z"},
      {"year 10000", TimePoint{sys_days{10000y / 1 / 1}}, std::nullopt},
      {"leap day", TimePoint{sys_days{2000y / February / 29} + 1h + 2min + 3s},
       "2000-02-29T01:02:03Z"},
      {"earliest representable", TimePoint::min(), std::nullopt},
      {"latest representable", TimePoint::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Time(c.t), c.want);
  }
}

// Row "2024-06-02T01:04:56+05:30" traced through rewriteTime: 3896 s less 19800 s is -15904, so a
// day is added, giving 70496 s, or 19:34:56, and the date steps back to June 1.
TEST(TimeTest, TimeTextRewritesTimestamps) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  // The year 10000 row already fails in the parse, which wants "-" as the fifth character. In the
  // last row the s suffix keeps the NUL as a 21st character, which must be refused like any other
  // text after the zone.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"2024-06-01T19:34:56Z", "2024-06-01T19:34:56Z"},
      {"2024-06-01T12:34:56.987-07:00", "2024-06-01T19:34:56Z"},
      {"2024-06-01T12:34:56.987654321123456789-07:00", "2024-06-01T19:34:56Z"},
      {"2024-06-02T01:04:56+05:30", "2024-06-01T19:34:56Z"},
      {"2024-06-01T19:34:56-00:00", "2024-06-01T19:34:56Z"},
      {"2024-06-01t19:34:56.5z", "2024-06-01T19:34:56Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // a leap second
      // Years outside 1 to 9999 once in UTC.
      {"0000-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:30:00+01:00", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // the zero point itself
      {"0001-01-01T00:00:01Z", "0001-01-01T00:00:01Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:30:00-01:00", std::nullopt},
      {"10000-01-01T00:00:00Z", std::nullopt},
      // Not RFC 3339 timestamps.
      {"2024-06-01T19:34:56", std::nullopt},  // no zone
      {"2024-06-01 19:34:56Z", std::nullopt},
      {"2024-06-01", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"2024-06-01T19:34:56.Z", std::nullopt},
      {"2024-06-01T19:34:56Z ", std::nullopt},
      {" 2024-06-01T19:34:56Z", std::nullopt},
      {"2024-06-01T19:34:56+0700", std::nullopt},
      {"2024-06-01T19:34:56+07", std::nullopt},
      {"2024-06-01T19:34:56+24:00", std::nullopt},
      {"2024-06-01T19:34:56+07:60", std::nullopt},
      {"2024-06-01T19:34Z", std::nullopt},
      {"2024-13-01T19:34:56Z", std::nullopt},
      {"2024-00-01T19:34:56Z", std::nullopt},
      {"2023-02-29T19:34:56Z", std::nullopt},
      {"2024-04-31T19:34:56Z", std::nullopt},
      {"2024-06-00T19:34:56Z", std::nullopt},
      {"2024-06-01T24:00:00Z", std::nullopt},
      {"2024-06-01T19:60:00Z", std::nullopt},
      {"2024-06-01T19:34:61Z", std::nullopt},
      {"+024-06-01T19:34:56Z", std::nullopt},
      {"2024-6-01T19:34:56Z", std::nullopt},
      {"2024-06-01T19:34:56Z\0"s.substr(0, 21), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("(absent)"));
    EXPECT_EQ(timeText(c.in), c.want);
    std::optional<std::string> inPlace = c.in;
    // Taken before the call, to show that the buffer is reused. EXPECT_EQ on two char pointers
    // compares addresses, not characters, and it runs only while the text is present, since a
    // reset destroys the string.
    const char* storage = inPlace ? inPlace->data() : nullptr;
    rewriteTime(inPlace);
    EXPECT_EQ(inPlace, c.want);
    if (inPlace) {
      EXPECT_EQ(inPlace->data(), storage) << "rewritten in new storage";
    }
  }
}

// rewriteTime moves the reading to UTC by its own calendar; timeText goes through the
// point in time. They agree on every date at the edges of days, months, leap years and
// the years 1 to 9999, with every kind of fraction and zone.
TEST(TimeTest, RewriteTimeAgreesWithTimeText) {
  // 1900 and 2100 are not leap years but 2000 is, so 03-01T00:00:00+00:01 must step back to 02-28
  // in the first two and to 02-29 in 2000.
  const char* years[] = {"0000", "0001", "0002", "1900", "1970", "2000",
                         "2023", "2024", "2100", "9998", "9999"};
  // 04-31 and 02-30 exist in no year and 02-29 only in leap years, so both functions must also
  // agree on refusing a date.
  const char* days[] = {"01-01", "01-31", "02-28", "02-29", "03-01",
                        "06-30", "07-01", "12-31", "04-31", "02-30"};
  // 00:00:60 at +00:01 lands on exactly 0 s and keeps its day; 23:59:60 at Z is 86400 s, the first
  // value that moves to the next day.
  const char* clocks[] = {"00:00:00", "00:00:60", "00:30:00", "12:34:56",
                          "23:29:59", "23:59:59", "23:59:60"};
  // At 0001-01-01T00:00:00Z, .0000001 is cut to zero microseconds and stays absent, while .000001
  // is just past the zero point and is written.
  const char* fractions[] = {"", ".0", ".0000001", ".000001", ".999999999"};
  const char* zones[] = {"Z",      "z",      "+00:00", "-00:00", "+00:01",
                         "-00:01", "+05:30", "-07:00", "+23:59", "-23:59"};
  // Agreement alone would also hold if both functions refused every text, so the texts that give a
  // time are counted.
  int present = 0;
  for (const char* y : years) {
    for (const char* d : days) {
      for (const char* c : clocks) {
        for (const char* f : fractions) {
          for (const char* z : zones) {
            std::string text = std::string(y) + "-" + d + "T" + c + f + z;
            std::optional<std::string> got = text;
            rewriteTime(got);
            std::optional<std::string> want = timeText(text);
            // The loops make 11 * 10 * 7 * 5 * 10 = 38500 texts, so the first mismatch ends the
            // test instead of flooding the output.
            ASSERT_EQ(got, want) << text;
            present += want.has_value();
          }
        }
      }
    }
  }
  EXPECT_GT(present, 0);
}

}  // namespace
}  // namespace vintrel::report
