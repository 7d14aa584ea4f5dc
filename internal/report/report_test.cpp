/*
 * Checks cutText, Bound and the state texts, mostly on fixed tables whose rows give an input and
 * the value it must come out as. A typical Bound test builds a Report, sets one member, calls
 * Bound, and reads the same member back, often through a function that returns a reference to it.
 * Limits such as 64 units or 2^53 are spelled out as numbers, so a limit changed in the report
 * code fails here until the tables agree. Some tests also compare data addresses before and after,
 * which holds Bound to working in place.
 */
#include "internal/report/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "internal/base/utf.h"

namespace vintrel::report {
namespace {

// Declared inside this namespace, so the name hides the nan function that <cmath> may put in the
// global one.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// n counts pieces, not units: repeat(astral, 32) is 64 UTF-16 units and 128 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// U+1F600, two UTF-16 units; U+00E9, one unit in two bytes; U+20AC, one unit in three.
const std::string astral = "\xF0\x9F\x98\x80";
const std::string eAcute = "\xC3\xA9";
const std::string euro = "\xE2\x82\xAC";

TEST(TextRuleTest, CutsAtUTF16UnitsWithoutSplittingCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t units;
    std::string want;
  };
  // In the mixed row, three pairs of characters make 6 units and one more eAcute makes 7. In the
  // row that is over by one, the letter and 31 astral characters make 63, and another would make
  // 65. Some literals are split after a hex escape because a following letter a would be read as
  // one more hex digit.
  const Case cases[] = {
      {"empty", "", 5, ""},
      {"ASCII under the limit", "abc", 5, "abc"},
      {"ASCII at the limit", "abcde", 5, "abcde"},
      {"ASCII one over", "abcdef", 5, "abcde"},
      {"70 letters to 64", repeat("a", 70), 64, repeat("a", 64)},
      {"40 astral characters (80 units) to 32", repeat(astral, 40), 64, repeat(astral, 32)},
      {"astral exactly at the limit", repeat(astral, 32), 64, repeat(astral, 32)},
      {"astral over by one unit drops the whole character", "a" + repeat(astral, 32), 64,
       "a" + repeat(astral, 31)},
      {"two- and three-byte characters are one unit each", repeat(eAcute + euro, 5), 7,
       repeat(eAcute + euro, 3) + eAcute},
      {"invalid bytes count one unit each and stay", "\xFF\xFE\x80" + repeat("a", 5), 4,
       "\xFF\xFE\x80"
       "a"},
      {"truncated sequence: each byte one unit",
       "\xF0\x9F\x98"
       "abc",
       4,
       "\xF0\x9F\x98"
       "a"},
      {"encoded surrogate: three invalid bytes", "\xED\xA0\x80xy", 4, "\xED\xA0\x80x"},
      {"limit zero", "abc", 0, ""},
      {"astral alone over a limit of one", astral, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutText(c.in, c.units), c.want);
  }
}

// The text rule where a text's first `units` bytes are ASCII (the cut is there, whatever
// follows) and where a wider character comes first, at, or around the cut, at each
// place of an eight-byte step.
TEST(TextRuleTest, ASCIIStartAndWiderCharactersAroundTheCut) {
  constexpr std::size_t units = 16;
  struct Piece {
    const char* name;
    std::string text;
    std::size_t units;  // its UTF-16 length
  };
  // The last piece is invalid, so its two bytes count one unit each, which gives it 2.
  const Piece pieces[] = {
      {"two bytes, one unit", eAcute, 1},
      {"three bytes, one unit", euro, 1},
      {"four bytes, two units", astral, 2},
      {"an invalid byte, one unit", "\xFF", 1},
      {"a lead byte cut short, one unit", "\xF0\x9F", 2},
  };
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.name);
    for (std::size_t at = 0; at <= units + 2; ++at) {
      SCOPED_TRACE(testing::Message() << "after " << at << " letters");
      // The 20 letters at the end keep the text over the limit at every place: even with no
      // letters in front and a one-unit piece it has 21 units against 16.
      std::string in = std::string(at, 'a') + p.text + std::string(20, 'b');
      std::string want;
      if (at >= units) {
        want = std::string(units, 'a');  // the ASCII start is the cut
      } else if (at + p.units > units) {
        // The piece would pass the limit: the cut is before it, or, for bytes that
        // count one unit each, inside it.
        want = std::string(at, 'a') + p.text.substr(0, p.text == astral ? 0 : units - at);
      } else {
        // After 3 letters, a one-unit piece leaves room for 12 of the letters b.
        want = std::string(at, 'a') + p.text + std::string(units - at - p.units, 'b');
      }
      EXPECT_EQ(cutText(in, units), want);
    }
  }
}

// Every text member of a report, with its limit, cut the way Bound cuts it.
TEST(BoundTest, EveryTextHasItsLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    // Returns a reference, so one function both sets the member and reads it back. The lambdas
    // spell out their return type because they would otherwise return a copy.
    std::function<std::string&(Report&)> member;
  };
  // The argument counts characters, so half a limit gives a text of exactly that limit in units.
  // This needs even limits: with an odd one, fits would be a unit short and the extra x would
  // rightly be kept.
  auto longText = [](std::size_t limit) { return repeat(astral, static_cast<int>(limit)); };
  const Case cases[] = {
      {"agent version", 40, [](Report& r) -> std::string& { return r.agent.version; }},
      {"hostname", 64, [](Report& r) -> std::string& { return r.host.hostname; }},
      {"os", 80, [](Report& r) -> std::string& { return *r.host.os; }},
      {"cpuModel", 80, [](Report& r) -> std::string& { return *r.host.cpuModel; }},
      {"GPU name", 80, [](Report& r) -> std::string& { return r.gpus[0].name; }},
      {"GPU driver", 40, [](Report& r) -> std::string& { return *r.gpus[0].driver; }},
      {"ollama error", 200, [](Report& r) -> std::string& { return *r.ollama->error; }},
      {"ollama version", 40, [](Report& r) -> std::string& { return *r.ollama->version; }},
      {"model name", 120, [](Report& r) -> std::string& { return r.ollama->loaded[0].name; }},
      {"comfy error", 200, [](Report& r) -> std::string& { return *r.comfy->error; }},
      {"comfy version", 40, [](Report& r) -> std::string& { return *r.comfy->version; }},
      {"job id", 64, [](Report& r) -> std::string& { return r.comfy->running[0].id; }},
      {"finished id", 64, [](Report& r) -> std::string& { return r.comfy->recent[0].id; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    r.host.os = "";
    r.host.cpuModel = "";
    // The functions above dereference the optionals and take the first entry of each list, so
    // these must exist. The default GPU index must also be a valid one, or Bound would drop the
    // GPU and leave gpus[0] out of range.
    r.gpus = {GPU{.driver = ""}};
    r.ollama = Ollama{.error = "", .version = "", .loaded = {Model{}}};
    r.comfy = Comfy{.error = "", .version = "", .running = {Job{}}, .recent = {Finished{}}};
    // Half the limit in astral characters fits exactly; a further "x" is one unit over,
    // and so is one further astral character, which must go whole.
    std::string fits = longText(c.limit / 2);
    for (const std::string& extra : {std::string(), std::string("x"), astral}) {
      Report b = r;
      c.member(b) = fits + extra;
      Bound(b);
      EXPECT_EQ(c.member(b), fits) << "extra: " << extra;
    }
  }
}

TEST(BoundTest, GPUsKeepTheFirstEightWithValidIndexes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> indexes;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"ten GPUs give the first eight", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"out of range skipped", {20, -1, 3}, {3}},
      {"bounds of the index", {0, 15, 16, -1}, {0, 15}},
      {"skipped ones do not count toward eight",
       {-5, 9, 99, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       {9, 8, 7, 6, 5, 4, 3, 2}},
      {"extremes",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       {}},
      {"order kept, duplicates kept", {3, 1, 3}, {3, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    for (std::int64_t i : c.indexes) r.gpus.push_back(GPU{.index = i, .name = std::to_string(i)});
    // Dropping entries inside the vector keeps its buffer, while filling a second vector would
    // change this address.
    const GPU* storage = r.gpus.data();
    Bound(r);
    if (!r.gpus.empty()) {
      EXPECT_EQ(r.gpus.data(), storage) << "the list was built anew";
    }
    std::vector<std::int64_t> got;
    for (const GPU& g : r.gpus) {
      got.push_back(g.index);
      EXPECT_EQ(g.name, std::to_string(g.index));  // the GPU itself moved, not just its index
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(BoundTest, NumberRanges) {
  using Get = std::function<std::optional<double>&(Report&)>;
  Get cpu = [](Report& r) -> std::optional<double>& { return r.host.cpuPercent; };
  Get load = [](Report& r) -> std::optional<double>& { return r.gpus[0].loadPercent; };
  Get fan = [](Report& r) -> std::optional<double>& { return r.gpus[0].fanPercent; };
  Get temp = [](Report& r) -> std::optional<double>& { return r.gpus[0].temperatureC; };
  Get power = [](Report& r) -> std::optional<double>& { return r.gpus[0].powerWatts; };
  Get limit = [](Report& r) -> std::optional<double>& { return r.gpus[0].powerLimitWatts; };
  struct Case {
    const char* name;
    Get member;
    std::optional<double> in;
    std::optional<double> want;
  };
  // Percentages over 100 up to 101 are held at 100, and nextafter gives the very next double above
  // 101 to pin where that ends. The other ranges keep both of their ends and drop the rest. NaN
  // could not be a wanted value here, since it doesn't compare equal to itself.
  const Case cases[] = {
      {"cpu absent", cpu, std::nullopt, std::nullopt},
      {"cpu 0", cpu, 0, 0},
      {"cpu 55.5", cpu, 55.5, 55.5},
      {"cpu 100", cpu, 100, 100},
      {"cpu 100.7", cpu, 100.7, 100},
      {"cpu 101", cpu, 101, 100},
      {"cpu 101.5", cpu, 101.5, std::nullopt},
      {"cpu just over 101", cpu, std::nextafter(101.0, 200.0), std::nullopt},
      {"cpu -0.1", cpu, -0.1, std::nullopt},
      {"cpu NaN", cpu, nan, std::nullopt},
      {"cpu infinity", cpu, inf, std::nullopt},
      {"load 101", load, 101, 100},
      {"load -0.1", load, -0.1, std::nullopt},
      {"load NaN", load, nan, std::nullopt},
      {"fan 100.7", fan, 100.7, 100},
      {"fan 101.5", fan, 101.5, std::nullopt},
      {"fan -infinity", fan, -inf, std::nullopt},
      {"temperature -50", temp, -50, -50},
      {"temperature 150", temp, 150, 150},
      {"temperature 150.1", temp, 150.1, std::nullopt},
      {"temperature -50.1", temp, -50.1, std::nullopt},
      {"temperature NaN", temp, nan, std::nullopt},
      {"power 0", power, 0, 0},
      {"power 5000", power, 5000, 5000},
      {"power 5000.001", power, 5000.001, std::nullopt},
      {"power -0.5", power, -0.5, std::nullopt},
      {"power infinity", power, inf, std::nullopt},
      {"power NaN", power, nan, std::nullopt},
      {"power limit 5000", limit, 5000, 5000},
      {"power limit 5001", limit, 5001, std::nullopt},
      {"power limit -1", limit, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    r.gpus = {GPU{}};
    c.member(r) = c.in;
    Bound(r);
    EXPECT_EQ(c.member(r), c.want);
  }
}

TEST(BoundTest, Counts) {
  // Up to 2^53 a double holds every whole number exactly; 2^53 + 1 is the first it cannot, and so
  // the first to be dropped.
  constexpr std::uint64_t two53 = 9007199254740992;
  using Count = std::optional<std::uint64_t>;
  using Get = std::function<Count&(Report&)>;
  const std::pair<const char*, Get> members[] = {
      {"host memUsedBytes", [](Report& r) -> Count& { return r.host.memUsedBytes; }},
      {"host memTotalBytes", [](Report& r) -> Count& { return r.host.memTotalBytes; }},
      {"uptimeSeconds", [](Report& r) -> Count& { return r.host.uptimeSeconds; }},
      {"GPU memUsedBytes", [](Report& r) -> Count& { return r.gpus[0].memUsedBytes; }},
      {"GPU memTotalBytes", [](Report& r) -> Count& { return r.gpus[0].memTotalBytes; }},
      {"model sizeBytes", [](Report& r) -> Count& { return r.ollama->loaded[0].sizeBytes; }},
      {"model vramBytes", [](Report& r) -> Count& { return r.ollama->loaded[0].vramBytes; }},
      {"comfy vramBytes", [](Report& r) -> Count& { return r.comfy->vramBytes; }},
  };
  const std::pair<Count, Count> values[] = {
      {std::nullopt, std::nullopt}, {0, 0},
      {two53 - 1, two53 - 1},       {two53, two53},
      {two53 + 1, std::nullopt},    {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  // Each of the 8 members meets each of the 6 values in a fresh report, so one missed by Bound
  // shows under its own name.
  for (const auto& [name, member] : members) {
    for (const auto& [in, want] : values) {
      SCOPED_TRACE(std::string(name) + " " + (in ? std::to_string(*in) : "absent"));
      Report r;
      r.gpus = {GPU{}};
      r.ollama = Ollama{.loaded = {Model{}}};
      r.comfy = Comfy{};
      member(r) = in;
      Bound(r);
      EXPECT_EQ(member(r), want);
    }
  }
}

TEST(BoundTest, SignedCounts) {
  constexpr std::int64_t two53 = 9007199254740992;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t in;
    std::optional<std::int64_t> absentBelowZero;  // installed, contextLength
    std::int64_t zeroBelowZero;                   // pending, outputs
  };
  // Above 2^53 a count would no longer be exact as a double: the optional ones become
  // absent, the ones always written are held at 2^53.
  const Case cases[] = {
      {min, std::nullopt, 0},
      {-1, std::nullopt, 0},
      {0, 0, 0},
      {7, 7, 7},
      {two53, two53, two53},
      {two53 + 1, std::nullopt, two53},
      {max, std::nullopt, two53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Report r;
    // The one input goes into four members: two follow the rule for optional counts and two the
    // rule for counts that are written every time.
    r.ollama = Ollama{.loaded = {Model{.contextLength = c.in}}, .installed = c.in};
    r.comfy = Comfy{.pending = c.in, .recent = {Finished{.outputs = c.in}}};
    Bound(r);
    EXPECT_EQ(r.ollama->installed, c.absentBelowZero);
    EXPECT_EQ(r.ollama->loaded[0].contextLength, c.absentBelowZero);
    EXPECT_EQ(r.comfy->pending, c.zeroBelowZero);
    EXPECT_EQ(r.comfy->recent[0].outputs, c.zeroBelowZero);
  }
}

TEST(BoundTest, TimestampsAreRewritten) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  // In the second row, 12:34:56 at seven hours behind UTC is 19:34:56, and the fraction .987 is
  // cut off, not rounded up. The last row is an hour before midnight at an hour behind UTC, which
  // makes it the start of the year 10000, beyond what four digits can write.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"2024-06-01T12:34:56.987-07:00", "2024-06-01T19:34:56Z"},
      {"2024-06-01T19:34:56", std::nullopt},
      {"not a time", std::nullopt},
      {"0000-06-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:00:00-01:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("(absent)"));
    Report r;
    r.ollama = Ollama{.loaded = {Model{.expiresAt = c.in}}};
    r.comfy = Comfy{.running = {Job{.startedAt = c.in}}, .recent = {Finished{.finishedAt = c.in}}};
    // Rewritten in place: a timestamp that parses is at least as long as its new form.
    const char* storage[] = {c.in ? r.ollama->loaded[0].expiresAt->data() : nullptr,
                             c.in ? r.comfy->running[0].startedAt->data() : nullptr,
                             c.in ? r.comfy->recent[0].finishedAt->data() : nullptr};
    Bound(r);
    const std::optional<std::string>* got[] = {&r.ollama->loaded[0].expiresAt,
                                               &r.comfy->running[0].startedAt,
                                               &r.comfy->recent[0].finishedAt};
    for (std::size_t i = 0; i < std::size(got); ++i) {
      EXPECT_EQ(*got[i], c.want);
      if (*got[i]) {
        // Moving in a newly made string would bring its buffer along and show another address,
        // even with the right text.
        EXPECT_EQ((*got[i])->data(), storage[i]) << "rewritten in new storage";
      }
    }
  }
}

TEST(BoundTest, ListsKeepTheirFirstEntries) {
  struct Case {
    std::size_t in;
    std::size_t loaded, running, recent;
  };
  // The caps are 32 models, 16 running jobs and 10 finished ones; 16 meets the second exactly, and
  // 33 is one over the first.
  const Case cases[] = {{0, 0, 0, 0}, {10, 10, 10, 10}, {16, 16, 16, 10}, {33, 32, 16, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Report r;
    r.ollama = Ollama{};
    r.comfy = Comfy{};
    for (std::size_t i = 0; i < c.in; ++i) {
      r.ollama->loaded.push_back(Model{.name = std::to_string(i)});
      r.comfy->running.push_back(Job{.id = std::to_string(i)});
      r.comfy->recent.push_back(Finished{.id = std::to_string(i)});
    }
    Bound(r);
    // These stop the test on a wrong length, because the checks below call back(), which needs a
    // list that isn't empty.
    ASSERT_EQ(r.ollama->loaded.size(), c.loaded);
    ASSERT_EQ(r.comfy->running.size(), c.running);
    ASSERT_EQ(r.comfy->recent.size(), c.recent);
    // With no entries, back() would be undefined and c.loaded - 1 would wrap around. Names are the
    // original places, so the last one kept shows that the tail was dropped, not the head.
    if (c.in > 0) {
      EXPECT_EQ(r.ollama->loaded.back().name, std::to_string(c.loaded - 1));
      EXPECT_EQ(r.comfy->running.back().id, std::to_string(c.running - 1));
      EXPECT_EQ(r.comfy->recent.back().id, std::to_string(c.recent - 1));
    }
  }
}

TEST(BoundTest, LeavesUntouchedMembersAndAbsentServersAlone) {
  Report r;
  r.v = 1;
  r.state = State::Stopping;
  r.sentAt = "2024-06-01T19:34:56Z";
  // The copy is taken before Bound, so the comparison covers the whole report, defaults included.
  Report want = r;
  Bound(r);
  EXPECT_EQ(r, want);
  EXPECT_FALSE(r.ollama);
  EXPECT_FALSE(r.comfy);
}

TEST(StateTest, Texts) {
  // Each state is taken to its text and back, so the two functions must agree. Only the first
  // entry names std::pair; the others take their type from it.
  for (auto [s, text] : {std::pair{State::Running, "running"},
                         {State::Sleeping, "sleeping"},
                         {State::Stopping, "stopping"}}) {
    EXPECT_EQ(stateText(s), text);
    EXPECT_EQ(parseState(text), s);
  }
  // Parsing respects case, and a text that names no state gives an absent value, not a default
  // state.
  EXPECT_EQ(parseState("Running"), std::nullopt);
  EXPECT_EQ(parseState(""), std::nullopt);
}

}  // namespace
}  // namespace vintrel::report
