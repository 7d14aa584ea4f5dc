/*
 * Checks the ComfyUI reader from the inside out: first the functions that take finishing times,
 * output counts, histories and queues out of JSON text, then Comfy::Read against a local HTTP
 * server whose routes each test sets. Most tests are tables of named cases, and SCOPED_TRACE puts
 * the case's name into a failure's message. The history walk is also compared with decoding the
 * whole answer at once, so both readings must agree on what they accept. The memory of running
 * jobs is tested with one Comfy read step after step, so there the order of the steps matters. The
 * last tests feed deep, odd and very long answers.
 */
#include "internal/collect/comfy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/collect/http.h"
#include "internal/collect/local_servers_test.h"
#include "tests/support/http_server.h"

namespace vintrel::collect {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::message;
using testing::status;

// Goes through the same JSON reader as a real answer, so the raw members hold slices as they would
// there. EXPECT rather than ASSERT, because a function that returns a value can't use ASSERT;
// after a failure the test goes on with whatever was decoded. The error's text is only asked for
// when the decoding failed.
comfyHistoryEntry entryOf(std::string_view json) {
  comfyHistoryEntry e;
  auto r = base::json::decode(json, e);
  EXPECT_TRUE(r) << r.error().text();
  return e;
}

// Fills the map that finished() takes. Its entries come in byte order of their ids, whatever their
// order in the text, and an id named twice is one entry.
comfyHistory historyOf(std::string_view json) {
  comfyHistory h;
  auto r = base::json::decode(json, h);
  EXPECT_TRUE(r) << r.error().text();
  return h;
}

Millis ms(std::int64_t n) { return Millis(std::chrono::milliseconds(n)); }
// What millisOf gives for a timestamp it can't hold. It lies before the zero time, so finishedAt
// never takes it as the latest message, but does take it as the time of an end message.
const Millis kSmallest = ms(std::numeric_limits<std::int64_t>::min());

// ---- finishing times ----

TEST(ComfyFinishedAt, Messages) {
  // The entry is JSON text, so that each case also passes through the decoding of the status.
  struct Case {
    const char* name;
    std::string entry;
    Millis want;
  };
  // The status text is "success" in each of these cases, even with an error message: finishedAt
  // looks at the messages only.
  auto withStatus = [](const std::vector<std::string>& messages) {
    return R"({"status":)" + status("success", messages) + "}";
  };
  // Two values are followed through the messages: the latest time, and the time of the last end
  // message, which wins unless it is the zero time. With ends at 8000 and then 6000 the end is
  // 6000, though the latest is 8000. An end at -62135596800000 is the zero time itself and looks
  // like no end, so the start at 3000 is taken. Of the ten messages in the unusable case the first
  // nine lack a text type or a numeric timestamp, which leaves the start at 2000.
  const Case cases[] = {
      {"start then success",
       withStatus(
           {message("execution_start", "p", "1000"), message("execution_success", "p", "5000")}),
       ms(5000)},
      {"only other types: the latest",
       withStatus({message("execution_start", "p", "1000"),
                   message("execution_cached", "p", "7000"), message("executing", "p", "3000")}),
       ms(7000)},
      {"an error stays the end",
       withStatus(
           {message("execution_error", "p", "4000"), message("execution_cached", "p", "9000")}),
       ms(4000)},
      {"the last end message wins, whatever its time",
       withStatus({message("execution_success", "p", "8000"),
                   message("execution_interrupted", "p", "6000")}),
       ms(6000)},
      {"fraction truncated", withStatus({message("execution_success", "p", "1734775540123.9")}),
       ms(1734775540123)},
      {"negative fraction truncated toward zero",
       withStatus({message("execution_success", "p", "-1500.7")}), ms(-1500)},
      {"no status", R"({"outputs":{}})", kZeroMillis},
      {"no messages", withStatus({}), kZeroMillis},
      {"unusable messages skipped",
       withStatus({R"(["execution_success"])", R"(["execution_success",{"timestamp":null}])",
                   R"(["execution_success",{"prompt_id":"p"}])", R"(["execution_success","1000"])",
                   R"(["execution_success",[1000]])", R"([7,{"timestamp":1000}])",
                   R"(["execution_success",{"timestamp":"1000"}])", "null", "[]",
                   message("execution_start", "p", "2000")}),
       ms(2000)},
      {"an end at the zero time falls back to the latest",
       withStatus({message("execution_start", "p", "3000"),
                   message("execution_success", "p", "-62135596800000")}),
       ms(3000)},
      {"times before the zero time are never the latest",
       withStatus({message("execution_start", "p", "-62135596800001")}), kZeroMillis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finishedAt(entryOf(c.entry)), c.want);
  }
}

// Milliseconds far outside what a time can hold: never an overflow (the sanitizers
// check), the smallest value when the count does not fit, and no text.
TEST(ComfyFinishedAt, TimestampsOutOfRange) {
  // The timestamp is kept as JSON text, because how the reader turns a long number into a double
  // is part of what is tested.
  struct Case {
    const char* timestamp;
    Millis at;
    std::optional<std::string> text;
  };
  // The doubles near 2^63 are 1024 or more apart, so 9223372036854775807 is read as 2^63 and no
  // longer fits. 1e16 ms fits 64 bits, but as microseconds it would be 1e19, above the limit of
  // about 9.22e18; timeOf therefore has to compare before it converts. Text has whole seconds:
  // 40.999 s is written as 40, and one millisecond after the zero time is already written as a
  // time.
  const Case cases[] = {
      {"0", ms(0), "1970-01-01T00:00:00Z"},
      {"1734775540999", ms(1734775540999), "2024-12-21T10:05:40Z"},
      {"253402300799999", ms(253402300799999), "9999-12-31T23:59:59Z"},
      {"253402300800000", ms(253402300800000), std::nullopt},  // year 10000
      {"-62135596799999", ms(-62135596799999), "0001-01-01T00:00:00Z"},
      {"1e16", ms(10000000000000000), std::nullopt},  // no microsecond count
      {"-1e16", ms(-10000000000000000), std::nullopt},
      {"9223372036854775807", kSmallest, std::nullopt},  // 2^63 as a double
      {"9.3e18", kSmallest, std::nullopt},
      {"-9223372036854775808", kSmallest, std::nullopt},  // fits: it is the smallest
      {"-9.3e18", kSmallest, std::nullopt},
      {"1e300", kSmallest, std::nullopt},
      {"-1e300", kSmallest, std::nullopt},
      {"123456789012345678901234567890", kSmallest, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    // The timestamp is given to an end message, so that finishedAt returns even the smallest
    // count; from a message of another type it would be lost behind the zero time.
    auto e = entryOf(R"({"status":)" +
                     status("success", {message("execution_success", "p", c.timestamp)}) + "}");
    Millis at = finishedAt(e);
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(timeOf(at), c.text);
  }
  // JSON has no way to write NaN or infinity, so these two are given to millisOf directly.
  EXPECT_EQ(millisOf(std::numeric_limits<double>::quiet_NaN()), kSmallest);
  EXPECT_EQ(millisOf(std::numeric_limits<double>::infinity()), kSmallest);
  // The zero time stands for no time at all, so it has no text, unlike the millisecond after it in
  // the table.
  EXPECT_EQ(timeOf(kZeroMillis), std::nullopt);
}

// ---- output files ----

TEST(ComfyOutputs, Count) {
  struct Case {
    const char* name;
    std::string outputs;
    std::int64_t want;
  };
  // A file counts when its record has a name, even an empty one: of the five records with empty,
  // null and missing names only the first counts. A list with an element that is neither a record
  // nor null counts as 0 as a whole, not up to that element; so the 7 costs "images" its a.png
  // while "gifs" still gives 1. The same rule makes a list of plain texts count nothing.
  const Case cases[] = {
      {"every kind of output", testing::allOutputs(), 6},
      {"records and plain texts",
       R"({"9":{"images":[{"filename":"a.png"},{"filename":"b.png"}]},"10":{"text":["x","y"]}})",
       2},
      {"empty and missing names",
       R"({"9":{"images":[{"filename":""},{"filename":null},{"subfolder":"x"},null]}})", 1},
      {"one bad element spoils its list only",
       R"({"9":{"images":[{"filename":"a.png"},7],"gifs":[{"filename":"b.gif"}]}})", 1},
      {"a file name of the wrong type spoils its list",
       R"({"9":{"images":[{"filename":"a.png"},{"filename":5}]}})", 0},
      {"not lists", R"({"9":{"images":{"filename":"a.png"},"n":3,"s":"x","z":null}})", 0},
      {"nodes without outputs", R"({"9":{},"10":null})", 0},
      {"no outputs", "{}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countOutputs(entryOf(R"({"outputs":)" + c.outputs + "}")), c.want);
  }
}

// ---- the finished jobs ----

TEST(ComfyFinished, NewestFirst) {
  // Each entry has one file and an end message of type execution_success, whatever its status
  // text, so only the status text and the time differ between them.
  auto entry = [](std::string_view id, std::string_view str, std::string_view ms) {
    return testing::historyEntry(id, R"({"9":{"images":[{"filename":"x.png"}]}})",
                                 status(str, {message("execution_success", id, ms)}));
  };
  // The map hands these over in id order, "a-tie" first, so the expected order can only come from
  // the sorting. "far-past" has a time too large to hold and gets the smallest count, while the
  // two entries without a status get the zero time, which is later.
  comfyHistory h = historyOf(testing::comfyHistory({
      entry("c-tie", "success", "5000"),
      entry("far-past", "success", "-1e300"),
      R"("no-status":{"outputs":{}})",
      entry("a-tie", "success", "5000"),
      entry("newest", "error", "9000"),
      entry("oldest", "success", "1000"),
      R"("b-no-status":{})",
  }));
  // "newest" is not ok although its message says execution_success: ok comes from the status text
  // alone. The last three look alike in having no time, but were sorted by the count behind it,
  // which the report doesn't show.
  std::vector<report::Finished> want = {
      {"newest", "1970-01-01T00:00:09Z", false, 1},
      {"a-tie", "1970-01-01T00:00:05Z", true, 1},
      {"c-tie", "1970-01-01T00:00:05Z", true, 1},
      {"oldest", "1970-01-01T00:00:01Z", true, 1},
      // No time: after every time, in id order; a time out of range after those.
      {"b-no-status", std::nullopt, false, 0},
      {"no-status", std::nullopt, false, 0},
      {"far-past", std::nullopt, true, 1},
  };
  EXPECT_EQ(finished(h), want);
}

// wellFormed decides whether a history is accepted at all, and is stricter than finishedAt, which
// merely skips a message it can't use. One message that is an object or text makes finishedOf
// refuse the whole history.
TEST(ComfyFinished, ShapeOfMessages) {
  struct Case {
    const char* name;
    std::string entry;
    bool wellFormed;
  };
  // Only the kind of each message is looked at, not what is in it, so an empty list passes here
  // and is skipped later by finishedAt. A missing or null list of messages counts as no messages.
  const Case cases[] = {
      {"lists", R"({"status":{"messages":[["execution_start",{}],[],null]}})", true},
      {"no messages", R"({"status":{"status_str":"success"}})", true},
      {"messages null", R"({"status":{"messages":null}})", true},
      {"a message that is an object", R"({"status":{"messages":[{"type":"x"}]}})", false},
      {"a message that is text", R"({"status":{"messages":["execution_start"]}})", false},
      {"messages an object", R"({"status":{"messages":{"a":[]}}})", false},
      {"messages text", R"({"status":{"messages":"none"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wellFormed(entryOf(c.entry)), c.wellFormed);
  }
}

// The history answer read entry by entry gives what decoding it whole gives, and
// refuses what the JSON reader refuses.
TEST(ComfyFinished, ReadEntryByEntry) {
  auto entry = [](std::string_view id, std::string_view ms) {
    return testing::historyEntry(id, testing::allOutputs(),
                                 status("success", {message("execution_success", id, ms)}), 3);
  };
  // "b" and "c" finished at the same time and "d" and "e" have no time, so the order is b, c, a,
  // d, e. Five entries are fewer than a report holds, so the walk lets none go and can be compared
  // with finished(), which has no such limit.
  std::string whole = testing::comfyHistory(
      {entry("b", "2000"), entry("a", "1000"), entry("c", "2000"), R"("d":null)", R"("e":{})"});
  auto read = finishedOf(whole);
  ASSERT_TRUE(read);
  // Compares all of the result with the one from the decoded map; the checks after it make sure
  // that the two don't agree on something wrong.
  EXPECT_EQ(*read, finished(historyOf(whole)));
  ASSERT_EQ(read->size(), 5u);
  EXPECT_EQ((*read)[0].id, "b");
  EXPECT_EQ((*read)[0].outputs, 6);

  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> ids;  // absent: refused
  };
  // In the case of the repeated id, the first "a" finished at 9000 and would come before "b" at
  // 5000; the later "a" has no time and replaces it, so the order turns into b, a. The refused
  // bodies split the work of the check: commas, colons, names and the end of the answer belong to
  // the walk, the inside of an entry to the JSON reader. The NUL is added as a char, since inside
  // a plain literal it would end the string.
  const Case cases[] = {
      {"white space everywhere",
       " \r\n{ \"a\" :\t{ \"status\" : { \"messages\" : [ [ \"execution_success\" , { "
       "\"timestamp\" : 5 } ] ] } } ,\n\"b\":{} }\n",
       std::vector<std::string>{"a", "b"}},
      {"an id named twice is the later entry",
       R"({"a":{"status":{"messages":[["execution_success",{"timestamp":9000}]]}},"b":{"status":{"messages":[["execution_success",{"timestamp":5000}]]}},"a":{}})",
       std::vector<std::string>{"b", "a"}},
      {"escaped ids", R"({"\u0061\"b":{}})", std::vector<std::string>{"a\"b"}},
      {"null", " null ", std::vector<std::string>{}},
      {"empty", "{}", std::vector<std::string>{}},
      {"a list", "[]", std::nullopt},
      {"text", R"("history")", std::nullopt},
      {"nothing", "", std::nullopt},
      {"a trailing comma", R"({"a":{},})", std::nullopt},
      {"no colon", R"({"a" {}})", std::nullopt},
      {"no value", R"({"a":})", std::nullopt},
      {"a name that is no text", R"({a:{}})", std::nullopt},
      {"not closed", R"({"a":{})", std::nullopt},
      {"more after it", R"({"a":{}} {})", std::nullopt},
      {"garbage in an entry", R"({"a":{"status":tru}})", std::nullopt},
      {"an entry of the wrong shape", R"({"a":{"outputs":[]}})", std::nullopt},
      {"an entry that is no object", R"({"a":7})", std::nullopt},
      {"a message that is no list", R"({"a":{"status":{"messages":[{}]}}})", std::nullopt},
      {"a byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"a NUL between entries", std::string(R"({"a":{},)") + '\0' + R"("b":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = finishedOf(c.body);
    // The whole-document reader agrees on what is a history.
    comfyHistory h;
    // Messages are kept raw, so decoding alone accepts a message that is no list. The loop below
    // adds that check for each entry, which makes this the same question that finishedOf answers.
    bool whole = static_cast<bool>(base::json::decode(c.body, h));
    if (whole) {
      for (const auto& [id, e] : h) whole = whole && wellFormed(e);
    }
    // Both comparisons are needed: this one ties the walk to the JSON reader, the next one ties it
    // to the table, in case both readers change together.
    EXPECT_EQ(got.has_value(), whole);
    // ASSERT, because the list of ids is dereferenced further down. A mismatch ends the whole
    // test, so the cases after it are not run.
    ASSERT_EQ(got.has_value(), c.ids.has_value());
    if (!got) continue;
    std::vector<std::string> ids;
    for (const auto& f : *got) ids.push_back(f.id);
    EXPECT_EQ(ids, *c.ids);
  }
}

TEST(ComfyQueue, Members) {
  struct Case {
    const char* name;
    std::string body;
    // The text of the running list, then of the pending one, exactly as sliced from the answer;
    // empty for a member that is missing or null.
    std::optional<std::pair<std::string, std::string>> lists;  // absent: refused
  };
  using P = std::pair<std::string, std::string>;
  // Slices start at the bracket and end at the bracket: white space around a list is gone, but "[
  // 1 ]" keeps what is inside. A second list replaces the first, while null changes nothing.
  // "[1,,2]" begins like a list, and is refused only because the JSON reader checks the whole
  // answer before the walk.
  const Case cases[] = {
      {"both", R"({"queue_running":[[1,"a"]],"queue_pending":[2]})", P{R"([[1,"a"]])", "[2]"}},
      {"white space kept out", "{ \"queue_running\" : [ 1 ] ,\n \"queue_pending\":[ ] }",
       P{"[ 1 ]", "[ ]"}},
      {"names in other case", R"({"QUEUE_RUNNING":[1],"Queue_Pending":[2]})", P{"[1]", "[2]"}},
      {"the later list wins", R"({"queue_running":[1],"queue_running":[2]})", P{"[2]", ""}},
      {"null leaves the list", R"({"queue_running":[1],"queue_running":null})", P{"[1]", ""}},
      {"other members ignored", R"({"exec_info":{"queue_remaining":0},"queue_pending":[]})",
       P{"", "[]"}},
      {"missing", "{}", P{"", ""}},
      {"null", "null", P{"", ""}},
      {"an object for a list", R"({"queue_running":{}})", std::nullopt},
      {"a number for a list", R"({"queue_pending":0})", std::nullopt},
      {"text for a list", R"({"queue_pending":"[]"})", std::nullopt},
      {"a list", "[]", std::nullopt},
      {"not JSON", "<html></html>", std::nullopt},
      {"broken inside a list", R"({"queue_running":[1,,2]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue holds views into c.body, not copies, so the body has to outlive it. The table
    // keeps it alive here; a temporary string would leave the views dangling.
    auto q = parseQueue(c.body);
    ASSERT_EQ(q.has_value(), c.lists.has_value());
    if (!q) continue;
    EXPECT_EQ(q->Running, c.lists->first);
    EXPECT_EQ(q->Pending, c.lists->second);
  }
}

// An entry without a usable id gives an empty text, which Read takes as a sign to skip the entry.
// No shape of entry is an error.
TEST(ComfyQueue, PromptIDs) {
  struct Case {
    const char* name;
    std::string entry;
    std::string id;
  };
  const Case cases[] = {
      {"current servers", testing::queueEntry(3, "5f0c2d4e-8d1e-4a35-9d1b-3f3c7e1b2a90"),
       "5f0c2d4e-8d1e-4a35-9d1b-3f3c7e1b2a90"},
      {"older servers", R"([3, "abc"])", "abc"},
      {"escapes", R"([3, "a\u003cb\"c"])", "a<b\"c"},
      {"an object", R"({"number":3,"prompt_id":"abc"})", ""},
      {"a number for the id", R"([3, 4, {}])", ""},
      {"a list for the id", R"([3, ["abc"]])", ""},
      {"one element", R"(["abc"])", ""},
      {"empty", "[]", ""},
      {"text", R"("abc")", ""},
      {"number", "3", ""},
      {"null", "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::json::Raw raw;
    // Decoding into Raw makes sure that the entry is valid JSON, which promptID relies on and
    // doesn't check itself.
    ASSERT_TRUE(base::json::decode(c.entry, raw));
    EXPECT_EQ(promptID(raw.text), c.id);
  }
}

// ---- reading the server ----

// A ComfyUI server whose answers a test sets route by route.
struct ComfyServer {
  LocalServer server;
  // Starts as a server that is up, with nothing queued and no history, so a test sets only the
  // routes it is about. The history route includes its query, just as Read asks for it.
  ComfyServer() {
    server.answer("/system_stats", 200, testing::comfyStats({{"cuda", "25756696576"}}));
    server.answer("/queue", 200, testing::comfyQueue({}, {}));
    server.answer("/history?max_items=8", 200, "{}");
  }
  // Replaces the whole answer of "/queue", leaving nothing pending. The entries are numbered from
  // 1 in the order given, and Read reports them in that order.
  void queue(const std::vector<std::string>& running) {
    std::vector<std::string> entries;
    int n = 0;
    for (const auto& id : running) entries.push_back(testing::queueEntry(++n, id));
    server.answer("/queue", 200, testing::comfyQueue(entries, {}));
  }
};

TEST(Comfy, RealAnswers) {
  ComfyServer s;
  s.server.answer("/system_stats", 200,
                  testing::comfyStats({{"cuda", "25756696576"}, {"cpu", "68560826368"}}));
  // The last pending entry has a number but no id. It still counts, since pending entries are
  // counted without being looked into; hence 3 further down.
  s.server.answer("/queue", 200,
                  testing::comfyQueue({testing::queueEntry(11, "run-1", 50)},
                                      {testing::queueEntry(12, "wait-1"),
                                       testing::queueEntry(13, "wait-2"), R"([14])"}));
  s.server.answer("/history?max_items=8", 200, testing::fullHistory(8, 50));
  // The clock stands still, and its time shows up nowhere in the result: "run-1" is already
  // running at the first look, so its start is unknown.
  Comfy comfy(s.server.url(), NewAppClient(), [] { return report::TimePoint(1734775600s); });
  report::Comfy got = comfy.Read(base::StopSignal());

  EXPECT_TRUE(got.reachable);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(got.version, "0.3.10");
  EXPECT_EQ(got.vramBytes, 25756696576u);
  EXPECT_EQ(got.running, (std::vector<report::Job>{{"run-1", std::nullopt}}));
  EXPECT_EQ(got.pending, 3);
  // ASSERT, because the entries are indexed below.
  ASSERT_EQ(got.recent.size(), 8u);
  // Entry i started 60 s after entry i-1: the last is the newest. Every fourth from the
  // second ended in an error, every fourth from the third was interrupted.
  const std::string prefix = "5f0c2d4e-8d1e-4a35-9d1b-";
  // Counting from 0, errors are entries 1 and 5, interruptions 2 and 6. The newest, entry 7, is
  // therefore a success, followed by an interrupted one and one with an error.
  EXPECT_EQ(got.recent[0],
            (report::Finished{prefix + "100000000007", "2024-12-21T10:12:43Z", true, 6}));
  EXPECT_EQ(got.recent[1],
            (report::Finished{prefix + "100000000006", "2024-12-21T10:11:38Z", false, 0}));
  EXPECT_EQ(got.recent[2],
            (report::Finished{prefix + "100000000005", "2024-12-21T10:10:40Z", false, 0}));
  EXPECT_EQ(got.recent[7].id, prefix + "100000000000");
  // The requests are made one after the other, each once. The order matters: the later two are
  // only sent when the one before gave a usable answer.
  EXPECT_EQ(s.server.targets(),
            (std::vector<std::string>{"/system_stats", "/queue", "/history?max_items=8"}));
}

TEST(Comfy, VRAM) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;
    std::optional<std::uint64_t> want;
  };
  // The figures of the cuda devices are added up: 8589934592 and 17179869184 bytes make 24 GiB,
  // with the cpu left out. A device without a figure is passed over and doesn't spoil the sum.
  // Zero is a known amount and stays apart from absent, which means that no cuda device gave a
  // figure.
  const Case cases[] = {
      {"two cuda devices and a cpu",
       {{"cuda", "8589934592"}, {"cpu", "68560826368"}, {"cuda", "17179869184"}},
       24ull << 30},
      {"cpu and mps report system memory",
       {{"cpu", "68560826368"}, {"mps", "34359738368"}},
       std::nullopt},
      {"the type in capitals", {{"CUDA", "8589934592"}}, std::nullopt},
      {"a cuda device without the figure", {{"cuda", ""}, {"cuda", "8589934592"}}, 8ull << 30},
      {"only a cuda device without the figure", {{"cuda", ""}}, std::nullopt},
      {"a cuda device of zero", {{"cuda", "0"}}, 0},
      {"no devices", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComfyServer s;
    s.server.answer("/system_stats", 200, testing::comfyStats(c.devices));
    Comfy comfy(s.server.url(), NewAppClient());
    report::Comfy got = comfy.Read(base::StopSignal());
    EXPECT_TRUE(got.reachable);
    EXPECT_EQ(got.vramBytes, c.want);
  }
}

// Which failures make the server unreachable, and how they are worded.
TEST(Comfy, Outcomes) {
  struct Route {
    int status;
    std::string body;
  };
  struct Case {
    const char* name;
    // A route that is absent here keeps the answer that ComfyServer starts with.
    std::optional<Route> stats, queue, history;  // absent: the usual answer
    bool reachable;
    std::optional<std::string> error;
    std::int64_t pending = 0;
    std::size_t recent = 0;
  };
  // The words for an answer that arrived but has the wrong shape. Failures of the queue have
  // "queue: " in front, which tells them from those of "/system_stats".
  const std::string unexpected = "unexpected answer: is this the right port?";
  const std::string oneEntry = testing::fullHistory(1, 5);
  // The three requests fail differently. Without stats or queue the server counts as not reachable
  // and the error says why; a history that fails or is refused only leaves the recent jobs empty,
  // with no error. Pending is the number of elements of any kind, so the list of six odd ones
  // gives 6. Entries that are empty or null are still entries, so the last case has two recent
  // jobs.
  const Case cases[] = {
      {"all well", {}, {}, Route{200, oneEntry}, true, {}, 0, 1},
      {"stats not found", Route{404, ""}, {}, {}, false, "HTTP 404"},
      {"stats of another program", Route{200, "<html>Portainer</html>"}, {}, {}, false, unexpected},
      {"vram a fraction",
       Route{200, R"({"devices":[{"type":"cuda","torch_vram_total":1.5}]})"},
       {},
       {},
       false,
       unexpected},
      {"vram negative",
       Route{200, R"({"devices":[{"type":"cuda","torch_vram_total":-1}]})"},
       {},
       {},
       false,
       unexpected},
      {"queue fails", {}, Route{500, "Internal Server Error"}, {}, false, "queue: HTTP 500"},
      {"queue of another shape",
       {},
       Route{200, R"({"queue_running":{"0":[]}})"},
       {},
       false,
       "queue: " + unexpected},
      {"pending a number",
       {},
       Route{200, R"({"queue_pending":3})"},
       {},
       false,
       "queue: " + unexpected},
      {"queue members missing", {}, Route{200, "{}"}, {}, true},
      {"queue members null",
       {},
       Route{200, R"({"queue_running":null,"queue_pending":null})"},
       {},
       true},
      {"pending counts every entry",
       {},
       Route{200, R"({"queue_pending":[[1,"a"],7,{},null,"x",[]]})"},
       {},
       true,
       {},
       6},
      {"history fails silently", {}, {}, Route{500, ""}, true},
      {"history of another shape", {}, {}, Route{200, "[]"}, true},
      {"a message that is no list",
       {},
       {},
       Route{200, R"({"p":{"status":{"messages":[{}]}}})"},
       true},
      {"status text not text", {}, {}, Route{200, R"({"p":{"status":{"status_str":1}}})"}, true},
      {"history entries empty", {}, {}, Route{200, R"({"p":{},"q":null})"}, true, {}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComfyServer s;
    if (c.stats) s.server.answer("/system_stats", c.stats->status, c.stats->body);
    if (c.queue) s.server.answer("/queue", c.queue->status, c.queue->body);
    if (c.history) s.server.answer("/history?max_items=8", c.history->status, c.history->body);
    Comfy comfy(s.server.url(), NewAppClient());
    report::Comfy got = comfy.Read(base::StopSignal());
    EXPECT_EQ(got.reachable, c.reachable);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.pending, c.pending);
    EXPECT_EQ(got.recent.size(), c.recent);
    // Also holds when only the queue failed: the version and memory were read by then, but Read
    // puts them into the section after the queue is known to be good.
    if (!c.reachable) {
      EXPECT_EQ(got.version, std::nullopt);
      EXPECT_EQ(got.vramBytes, std::nullopt);
      EXPECT_TRUE(got.running.empty());
    }
  }
}

// The memory of running jobs, read after read: what each read finds running and when
// each job was first seen.
TEST(Comfy, RunningJobsRemembered) {
  struct Step {
    const char* name;
    std::vector<std::string> running;  // the queue's running jobs
    enum { Good, StatsFail, QueueFail } outcome = Good;
    std::vector<report::Job> want;
  };
  // The clock's time at a step, as the report writes it. The minute is the index of the step in
  // the table, counted from 0.
  auto at = [](int minute) {
    return report::Time(report::TimePoint(1734775200s + std::chrono::minutes(minute)));
  };
  // Failed steps take a minute too, so "d", first seen in step 6, has minute 6. "b" left in step 3
  // and was dropped, so it comes back in step 4 as new. A failed queue keeps the memory, and "c"
  // and "b" have their old times afterwards; failed stats clear it, and in step 8 even "c" has no
  // start. An empty queue is still a look: the job found in step 11 gets a time. Inserting a step
  // moves all the minutes after it.
  const Step steps[] = {
      {"first look: already running, start unknown",
       {"a", "b"},
       Step::Good,
       {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"still unknown later", {"a", "b"}, Step::Good, {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"a new job is seen now", {"b", "c"}, Step::Good, {{"b", std::nullopt}, {"c", at(2)}}},
      {"and keeps that time", {"c"}, Step::Good, {{"c", at(2)}}},
      {"a job that comes back is new again", {"c", "b"}, Step::Good, {{"c", at(2)}, {"b", at(4)}}},
      {"the queue fails", {"c", "b"}, Step::QueueFail, {}},
      {"the memory is kept",
       {"c", "b", "d"},
       Step::Good,
       {{"c", at(2)}, {"b", at(4)}, {"d", at(6)}}},
      {"the server is away", {}, Step::StatsFail, {}},
      {"after it, running jobs have an unknown start",
       {"c", "e"},
       Step::Good,
       {{"c", std::nullopt}, {"e", std::nullopt}}},
      {"a job after that is seen now",
       {"c", "e", "f"},
       Step::Good,
       {{"c", std::nullopt}, {"e", std::nullopt}, {"f", at(9)}}},
      {"nothing running", {}, Step::Good, {}},
      {"a job then is seen now", {"c"}, Step::Good, {{"c", at(11)}}},
  };
  ComfyServer s;
  std::atomic<int> minute = 0;
  // One reader for all the steps, since the memory under test lives in it. Its clock refers to the
  // counter above, which therefore has to outlive it.
  Comfy comfy(s.server.url(), NewAppClient(),
              [&] { return report::TimePoint(1734775200s + std::chrono::minutes(minute.load())); });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    s.queue(step.running);
    // Set anew at each step, so that a failure lasts for its own step only.
    s.server.answer("/system_stats", step.outcome == Step::StatsFail ? 503 : 200,
                    testing::comfyStats({{"cuda", "25756696576"}}));
    // Has to come after s.queue, which sets the same route and would put the good answer back.
    if (step.outcome == Step::QueueFail) s.server.answer("/queue", 500, "");
    report::Comfy got = comfy.Read(base::StopSignal());
    EXPECT_EQ(got.reachable, step.outcome == Step::Good);
    EXPECT_EQ(got.running, step.want);
    // Moves on after failed steps as well, which keeps the minute equal to the step's index.
    ++minute;
  }
}

// Answers no real server sends: decoded or refused, one by one, never more.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ComfyHostile, Nesting) {
  {
    SCOPED_TRACE("queue nested thousands deep");
    ComfyServer s;
    // Too deep for the JSON reader, so parseQueue refuses the answer before the walk over its
    // members begins.
    s.server.answer("/queue", 200, R"({"queue_running":)" + nested(5000) + "}");
    report::Comfy got = Comfy(s.server.url(), NewAppClient()).Read(base::StopSignal());
    EXPECT_FALSE(got.reachable);
    EXPECT_EQ(got.error, "queue: unexpected answer: is this the right port?");
  }
  {
    SCOPED_TRACE("deep but within the reader's limit");
    ComfyServer s;
    // The deep list comes after the id in the running entry, so the id can be taken without going
    // into it. In the pending list it is a single element however deep it goes, so the count is 1.
    s.server.answer("/queue", 200,
                    R"({"queue_running":[[1,"deep",)" + nested(400) + R"(]],"queue_pending":[)" +
                        nested(400) + "]}");
    report::Comfy got = Comfy(s.server.url(), NewAppClient()).Read(base::StopSignal());
    EXPECT_TRUE(got.reachable);
    EXPECT_EQ(got.running, (std::vector<report::Job>{{"deep", std::nullopt}}));
    EXPECT_EQ(got.pending, 1);
  }
  {
    SCOPED_TRACE("history nested thousands deep");
    ComfyServer s;
    // The same depth in the history is refused as well, but costs only the recent jobs; the server
    // stays reachable and its other figures stand.
    s.server.answer("/history?max_items=8", 200,
                    R"({"p":{"status":{"messages":[)" + nested(5000) + "]}}}");
    report::Comfy got = Comfy(s.server.url(), NewAppClient()).Read(base::StopSignal());
    EXPECT_TRUE(got.reachable);
    EXPECT_TRUE(got.recent.empty());
  }
}

TEST(ComfyHostile, QueueEntriesOfEveryShape) {
  {
    // Of these eighteen shapes only the last two have text as their second element. The others
    // have it in the wrong place, of the wrong type or not at all, and are skipped without ending
    // the walk.
    std::vector<std::string> shapes = {"null",
                                       "true",
                                       "7",
                                       "-1.5e300",
                                       R"("5f0c2d4e")",
                                       "{}",
                                       R"({"1":"id"})",
                                       "[]",
                                       "[1]",
                                       R"([1,2])",
                                       R"([1,null])",
                                       R"([1,{"id":"x"}])",
                                       R"([1,["x"]])",
                                       R"([1,true,"x"])",
                                       nested(300),
                                       R"(["id-first",1])",
                                       R"([1,"ok-short"])",
                                       testing::queueEntry(9, "ok-full")};
    std::vector<std::string> running;
    // 200 rounds of 18 shapes make 3600 entries, used for both lists. Each round has two usable
    // ids, so the walk over the running ones has its sixteen in the eighth round and stops there,
    // while all 3600 pending ones are counted.
    for (int i = 0; i < 200; ++i) running.insert(running.end(), shapes.begin(), shapes.end());
    ComfyServer s;
    s.server.answer("/queue", 200, testing::comfyQueue(running, running));
    report::Comfy got = Comfy(s.server.url(), NewAppClient()).Read(base::StopSignal());
    EXPECT_TRUE(got.reachable);
    EXPECT_EQ(got.pending, static_cast<std::int64_t>(running.size()));
    // Only the first running jobs a report holds are taken (and remembered).
    ASSERT_EQ(got.running.size(), 16u);
    // The two ids take turns, and each entry gives a job of its own: repeated ids are not merged
    // in the report, though the memory holds each id once.
    for (std::size_t i = 0; i < got.running.size(); ++i) {
      EXPECT_EQ(got.running[i].id, i % 2 == 0 ? "ok-short" : "ok-full") << i;
    }
  }
}

TEST(ComfyHostile, LongHistory) {
  {
    std::vector<std::string> entries;
    for (int i = 0; i < 10000; ++i) {
      std::string id = "5f0c2d4e-8d1e-4a35-9d1b-" + std::to_string(100000000000 + i);
      // Entries end one second apart, so the last one written is the newest. In the walk each
      // entry from the eleventh on pushes out the oldest one kept, and the limit is at work nearly
      // all the way.
      std::string end = std::to_string(1734775531123 + std::int64_t{i} * 1000);
      entries.push_back(testing::historyEntry(
          id,
          R"({"9":{"images":[{"filename":"ComfyUI_00001_.png","subfolder":"","type":"output"}]}})",
          status("success", {message("execution_start", id, "1734775531123"),
                             message("execution_cached", id, "1734775531125"),
                             message("execution_success", id, end)}),
          3));
    }
    std::string body = testing::comfyHistory(entries);
    ASSERT_LT(body.size(), kMaxAnswer);
    // Read without the reading's 2 s, which a slow build may take for this many: only
    // the newest ten a report holds are kept, newest first.
    auto got = finishedOf(body);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 10u);
    // Counts down from entry 9999 to 9990.
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].id, "5f0c2d4e-8d1e-4a35-9d1b-" + std::to_string(100000009999 - i));
    }
    // The reading's own deadline ends the walk: the history is then left out.
    base::StopSignal ended;
    // The signal is looked at once in every kDecodeSlice entries, not at each one, so it takes a
    // long history to see it end the walk. A history cut short is absent as a whole; the entries
    // read up to then are not returned.
    ended.cancel();
    EXPECT_FALSE(finishedOf(body, ended).has_value());
  }
}

}  // namespace
}  // namespace vintrel::collect
