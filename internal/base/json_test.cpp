/*
 * Tests the JSON writer and reader: encode and decode on whole values, and appendString and
 * appendNumber on single pieces of text. The records below name their members in a static
 * jsonFields, which passes each name and member to a callback, so one list serves both writing and
 * reading. Most tests walk a table of inputs with the exact output or error text expected, which
 * makes the wording of errors part of what is pinned. Writing is covered first, then reading, and
 * some reading tests feed written text back in or decode a raw value a second time.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <variant>

// GCC 12 at -O3 warns falsely about std::optional members of records built with
// designated initializers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vintrel::base::json {
namespace {

// A flat record of texts. It is the subject of the indented layout and of the tests on repeated
// keys, unknown members, syntax errors and depth.
struct Config {
  std::string dashboard, token, name, ollama, comfy;
  bool operator==(const Config&) const = default;
  // The type of self is deduced, so the same list works on a const record being written and on a
  // mutable one being filled. The order of the calls is the order of members in the output.
  static void jsonFields(auto& self, auto&& field) {
    field("dashboard", self.dashboard);
    field("token", self.token);
    field("name", self.name);
    field("ollama", self.ollama);
    field("comfy", self.comfy);
  }
};

// Small enough to nest: Doc holds it directly, as an optional and in a list. Its a defaults to 0
// and its b to empty, which is what an empty object in a list must produce.
struct Inner {
  std::int64_t a = 0;
  std::optional<std::string> b;
  bool operator==(const Inner&) const = default;
  static void jsonFields(auto& self, auto&& field) {
    field("a", self.a);
    field("b", self.b);
  }
};

// One member of every field type.
struct Doc {
  // The defaults matter, since the writing tests compare a default Doc with its exact text, and
  // reading leaves a member at its default when its key is absent.
  bool flag = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::optional<std::int32_t> maybe;
  std::vector<std::int64_t> list;
  // A std::map keeps its keys sorted by byte, so the written order depends on the keys and not on
  // the order of insertion.
  std::map<std::string, std::int64_t> map;
  // Holds JSON as text in its text member. With no text at all it is written as null.
  Raw raw;
  Inner inner;
  std::optional<Inner> more;
  std::vector<Inner> inners;
  bool operator==(const Doc&) const = default;
  static void jsonFields(auto& self, auto&& field) {
    field("flag", self.flag);
    field("i", self.i);
    field("u", self.u);
    field("d", self.d);
    field("s", self.s);
    field("maybe", self.maybe);
    field("list", self.list);
    field("map", self.map);
    field("raw", self.raw);
    field("inner", self.inner);
    field("more", self.more);
    field("inners", self.inners);
  }
};

// Names that differ only in case, and one that a Unicode sign folds into.
struct Names {
  // The order of the jsonFields calls decides ties here: a key such as "Name" equals neither name
  // nor NAME exactly, and goes to name because that is listed first.
  std::string name, NAME, key;
  static void jsonFields(auto& self, auto&& field) {
    field("name", self.name);
    field("NAME", self.NAME);
    field("key", self.key);
  }
};

// The shapes a local server's answers are read in: lists of raw values, maps of maps of
// raw values, raw values read again.
struct Queue {
  // The elements are raw because one entry mixes numbers, texts and objects, which no single
  // element type could hold. An entry of the wrong shape therefore passes this read and fails when
  // it is decoded by itself.
  std::vector<Raw> running, pending;
  static void jsonFields(auto& self, auto&& field) {
    field("queue_running", self.running);
    field("queue_pending", self.pending);
  }
};
struct Status {
  std::string statusStr;
  bool completed = false;
  // A message is a list such as ["execution_start",{"timestamp":1000}], so its parts stay raw
  // while the outer two levels must be lists.
  std::vector<std::vector<Raw>> messages;
  static void jsonFields(auto& self, auto&& field) {
    field("status_str", self.statusStr);
    field("completed", self.completed);
    field("messages", self.messages);
  }
};
struct HistoryEntry {
  // Two levels of free keys, as in outputs.9.images, with the value beneath them kept as compact
  // JSON text.
  std::map<std::string, std::map<std::string, Raw>> outputs;
  // Optional, so that an entry with "status":null can be told apart from one whose status has
  // empty members.
  std::optional<Status> status;
  static void jsonFields(auto& self, auto&& field) {
    field("outputs", self.outputs);
    field("status", self.status);
  }
};
struct Message {
  std::optional<double> timestamp;
  static void jsonFields(auto& self, auto&& field) { field("timestamp", self.timestamp); }
};

// Gives the written text, or the error text behind "error: ", so one comparison can check either
// outcome. The prefix also makes the result invalid JSON, so a failed write can't slip through a
// test that decodes it again.
std::string encoded(const auto& v, Style style = Style::Compact) {
  auto r = encode(v, style);
  return r ? *r : "error: " + r.error().text();
}

// ---- Writing ----

struct Ints {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
  // 2^53 + 1 is 9007199254740993, the first whole number a double can't hold. If integers were
  // written by way of a double it would come out as 9007199254740992.
  std::uint64_t past53 = (std::uint64_t{1} << 53) + 1;
  // The two eight-bit types are character types in C++, so this and the next member show that they
  // are written as digits and not as a character.
  std::int8_t small = -128;
  std::uint8_t byte = 255;
  static void jsonFields(auto& self, auto&& field) {
    field("min", self.min);
    field("max", self.max);
    field("umax", self.umax);
    field("past53", self.past53);
    field("small", self.small);
    field("byte", self.byte);
  }
};

TEST(JSONWrite, EscapesStrings) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Bad UTF-8 gives one U+FFFD for each byte and not one for each sequence: the surrogate
  // "\xed\xa0\x80" becomes three of them. The row of other controls passes an explicit length of
  // 4, because its leading NUL would otherwise end the text at once.
  const Case cases[] = {
      {"plain", "abc /", R"("abc /")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"HTML characters", "<a>&amp;", R"("\u003ca\u003e\u0026amp;")"},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"characters of every length stay", "é€😀\U0010FFFF", "\"é€😀\U0010FFFF\""},
      {"U+FFFD stays", fffd, "\"" + fffd + "\""},
      {"bad byte", "a\xffz", "\"a" + fffd + "z\""},
      {"lone continuation", "\x80", "\"" + fffd + "\""},
      {"truncated",
       "\xe2\x82"
       "x",
       "\"" + fffd + fffd + "x\""},
      {"overlong", "\xc0\xaf", "\"" + fffd + fffd + "\""},
      {"surrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from "x" shows that appendString adds to what is there and puts both quotes around
    // the value itself.
    std::string out = "x";
    appendString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// Each byte or character the writer treats specially, alone and between runs of plain
// bytes of every length around the eight-byte steps of the writer, and next to each
// other; into a string with room to spare and into one that must grow.
TEST(JSONWrite, EscapesAtEveryPlaceInARun) {
  const std::string fffd = "\xef\xbf\xbd";
  // Here want is the escaped form without quotes, so pieces can be joined with plain text and with
  // one another; check adds the quotes.
  struct Piece {
    std::string in, want;
    bool cutShort = false;  // a continuation byte after it would complete it
  };
  std::vector<Piece> pieces;
  // Control characters come first, so the piece for byte c sits at index c. The loop after this
  // one depends on that.
  for (int c = 0; c < 0x20; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    pieces.push_back({std::string(1, static_cast<char>(c)), hex});
  }
  for (auto [c, e] : {std::pair{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}}) {
    pieces[static_cast<unsigned char>(c)].want = std::string("\\") + e;
  }
  const Piece others[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\u2028", R"(\u2028)"},
      {"\u2029", R"(\u2029)"},
      {"\u2027", "\u2027"},  // its neighbours stay
      {"\u202a", "\u202a"},
      {"\xe2\x80", fffd + fffd, true},  // the start of U+2028, cut short
      {"/", "/"},
      {"=", "="},
      {"?", "?"},
      {"%", "%"},
      {"'", "'"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", fffd},
      {"\x80", fffd},
      {"\xc3", fffd, true},                        // a lead byte without its continuation
      {"\xf0\x9f\x98", fffd + fffd + fffd, true},  // a character cut short
      {"\xc0\xaf", fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
  };
  // Added at the end, which leaves the control characters at the indexes that equal their bytes.
  pieces.insert(pieces.end(), std::begin(others), std::end(others));

  // A failed ASSERT_EQ leaves just this lambda, so the loops that call it go on to the next
  // combination.
  auto check = [](const std::string& in, const std::string& want) {
    for (bool roomy : {false, true}) {
      std::string out = "x";
      // The longest escape turns one byte into six, so eight bytes for each input byte, and 64
      // more for the leading x and the quotes, means the string never has to grow. For 1000 bytes
      // of input that is 8064 against at most 6003 needed.
      if (roomy) out.reserve(8 * in.size() + 64);
      appendString(out, in);
      ASSERT_EQ(out, "x\"" + want + "\"") << (roomy ? "with room" : "growing");
    }
  };
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const Piece& piece = pieces[p];
    SCOPED_TRACE(testing::Message() << "piece " << p << ": " << testing::PrintToString(piece.in));
    // From 0 to 17 plain bytes move the piece through every position of two eight-byte steps and
    // just past them.
    for (std::size_t before = 0; before <= 17; ++before) {
      // Lengths just under, at and just over one step, and exactly two steps, so the run after a
      // piece ends both on a step and off it.
      for (std::size_t after : {0, 1, 7, 8, 9, 16}) {
        SCOPED_TRACE(testing::Message() << before << " bytes before, " << after << " after");
        std::string a(before, 'a'), b(after, 'b');
        check(a + piece.in + b, a + piece.want + b);
        // Twice in a row, and once more after a plain run.
        check(a + piece.in + piece.in + b + piece.in, a + piece.want + piece.want + b + piece.want);
      }
    }
    for (const Piece& next : pieces) {
      // The lowest test picks out continuation bytes, whose top two bits are 10. After a cut-short
      // piece such a byte would complete a character: "\xc3" followed by "\x80" is the valid
      // U+00C0, not two replacements, so joining the two wants would expect the wrong text.
      if (piece.cutShort && (static_cast<unsigned char>(next.in[0]) & 0xC0) == 0x80) continue;
      SCOPED_TRACE(testing::PrintToString(next.in));
      check(piece.in + next.in, piece.want + next.want);
      // Seven plain bytes put the piece at offset 7, the last place of the first eight-byte step,
      // so the pair lies across the boundary.
      check("abcdefg" + piece.in + next.in + "h", "abcdefg" + piece.want + next.want + "h");
    }
  }
  // A long text of nothing but escapes: six bytes out for every byte in.
  check(std::string(1000, '<'), [] {
    std::string w;
    // The text wanted is 6000 bytes long, so the growing case has to enlarge its string far beyond
    // the size of the input.
    for (int i = 0; i < 1000; ++i) w += R"(\u003c)";
    return w;
  }());
}

TEST(JSONWrite, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain notation runs from 1e-6 up to just below 1e21, and an exponent is used outside that:
  // 1e-6 is 0.000001 but 9.99e-7 keeps its exponent, and 1e20 is spelled out while 1e21 becomes
  // 1e+21. Positive exponents carry a plus sign, whole values have no ".0", and the sign of
  // negative zero is kept.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.0, "3"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.5, "123456789.5"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992"},
      {18446744073709551616.0, "18446744073709552000"},  // shortest digits, then zeros
      {123e18, "123000000000000000000"},
      {1.25, "1.25"},
      {-0.00123, "-0.00123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    ASSERT_TRUE(appendNumber(out, c.in));
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(JSONWrite, IntegersAtTheirLimits) {
  EXPECT_EQ(encoded(Ints{}),
            R"({"min":-9223372036854775808,"max":9223372036854775807,)"
            R"("umax":18446744073709551615,"past53":9007199254740993,"small":-128,"byte":255})");
}

TEST(JSONWrite, IntegersAtTheirExtremesInEitherStyle) {
  // Must be constexpr: the table writes std::uint64_t{two53}, and braces accept a signed value
  // there only when it is a constant known to fit.
  constexpr std::int64_t two53 = std::int64_t{1} << 53;
  struct Case {
    // The variant lets one table hold signed and unsigned values, and std::visit then hands encode
    // the exact type.
    std::variant<std::int64_t, std::uint64_t> in;
    const char* want;
  };
  const Case cases[] = {
      {std::int64_t{0}, "0"},
      {std::int64_t{-1}, "-1"},
      {std::int64_t{9}, "9"},
      {std::int64_t{10}, "10"},
      {std::int64_t{-10}, "-10"},
      {two53, "9007199254740992"},
      {-two53, "-9007199254740992"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::uint64_t{0}, "0"},
      {std::uint64_t{two53}, "9007199254740992"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::visit(
        [&](auto v) {
          EXPECT_EQ(encoded(v), c.want);
          EXPECT_EQ(encoded(v, Style::Indented), c.want);
          // The braces make a list of two elements, so 9 gives "[9,9]". This checks that the
          // digits of one number end where the comma starts, also at the longest lengths.
          EXPECT_EQ(encoded(std::vector{v, v}), std::string("[") + c.want + "," + c.want + "]");
          EXPECT_EQ(encoded(std::optional(v)), c.want);
        },
        c.in);
  }
}

// Names are written as escaped once for each record type; a record that names other
// members from one value to the next is still written as it names them.
struct Varying {
  // Chooses at run time whether a or b is named first. Both names hold a character that must be
  // escaped, so a mix-up of names and members shows in the text.
  bool first = false;
  std::int64_t a = 1, b = 2;
  static void jsonFields(auto& self, auto&& field) {
    if (self.first) field("a<", self.a);
    field("b\"", self.b);
    if (!self.first) field("a<", self.a);
  }
};

TEST(JSONWrite, MemberNamesEscapedAndInTheOrderGiven) {
  // The second round meets names that were already escaped in the first, in both orders, and must
  // give the same text.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(encoded(Varying{.first = true}), R"({"a\u003c":1,"b\"":2})");
    EXPECT_EQ(encoded(Varying{.first = false}), R"({"b\"":2,"a\u003c":1})");
    // Both orders within one list, where the names change from one element to the next in a single
    // write.
    EXPECT_EQ(encoded(std::vector<Varying>{{.first = false}, {.first = true}}),
              R"([{"b\"":2,"a\u003c":1},{"a\u003c":1,"b\"":2}])");
  }
}

TEST(JSONWrite, NaNAndInfinityFail) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::string out;
  auto r = appendNumber(out, nan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: can't write NaN");
  // Negative infinity is reported with the same words as positive infinity, without its sign.
  r = appendNumber(out, -inf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: can't write infinity");

  // Anywhere in a document: the whole write fails.
  EXPECT_EQ(encoded(std::vector<double>{1, nan}), "error: json: can't write NaN");
  // The bad number is reached through an optional inside a map, after a value that could be
  // written; the result is still an error and not partial text.
  std::map<std::string, std::optional<double>> m{{"a", 1.5}, {"b", inf}};
  EXPECT_EQ(encoded(m), "error: json: can't write infinity");
  Doc doc;
  doc.d = nan;
  // The same failure from a member in the middle of a record, and in the indented style.
  EXPECT_FALSE(encode(doc, Style::Indented));
}

TEST(JSONWrite, EveryMemberInDeclaredOrder) {
  Doc doc;
  // An empty optional and a raw value without text are both null, while an empty list and an empty
  // map keep their brackets.
  EXPECT_EQ(encoded(doc),
            R"({"flag":false,"i":0,"u":0,"d":0,"s":"","maybe":null,"list":[],"map":{},)"
            R"("raw":null,"inner":{"a":0,"b":null},"more":null,"inners":[]})");

  doc = Doc{.flag = true,
            .i = -7,
            .u = 7,
            .d = 2.5,
            .s = "<x>",
            .maybe = 3,
            .list = {1, 2},
            // Keys in byte order: capitals first, then lower case, then non-ASCII.
            .map = {{"b", 2}, {"é", 4}, {"a", 1}, {"B", 0}, {"a\x01", 3}},
            .raw = {R"( { "k" : [ 1 , 2.50 , "<" ] } )"},
            .inner = {1, "x"},
            .more = Inner{2, std::nullopt},
            .inners = {{3, "y"}, {}}};
  EXPECT_EQ(encoded(doc),
            R"({"flag":true,"i":-7,"u":7,"d":2.5,"s":"\u003cx\u003e","maybe":3,"list":[1,2],)"
            R"("map":{"B":0,"a":1,"a\u0001":3,"b":2,"é":4},"raw":{"k":[1,2.50,"\u003c"]},)"
            R"("inner":{"a":1,"b":"x"},"more":{"a":2,"b":null},)"
            R"("inners":[{"a":3,"b":"y"},{"a":0,"b":null}]})");
}

TEST(JSONWrite, IndentedAsTheConfigurationFile) {
  Config c{"https://dashboard.example.com", "", "x < y", "", ""};
  // Two spaces for each level, one space after a colon, and no newline after the last brace.
  // Escaping is the same as in the compact style.
  EXPECT_EQ(encoded(c, Style::Indented),
            "{\n"
            "  \"dashboard\": \"https://dashboard.example.com\",\n"
            "  \"token\": \"\",\n"
            "  \"name\": \"x \\u003c y\",\n"
            "  \"ollama\": \"\",\n"
            "  \"comfy\": \"\"\n"
            "}");

  // Raw text is laid out afresh at the depth where it stands, so its members are indented four
  // spaces here. Empty lists and objects stay on one line as [] and {}, inside raw text as well.
  Doc doc;
  doc.list = {1, 2};
  doc.raw.text = R"({"k":[true,{}],"e":[]})";
  doc.inners = {{}};
  EXPECT_EQ(encoded(doc, Style::Indented),
            "{\n"
            "  \"flag\": false,\n"
            "  \"i\": 0,\n"
            "  \"u\": 0,\n"
            "  \"d\": 0,\n"
            "  \"s\": \"\",\n"
            "  \"maybe\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"map\": {},\n"
            "  \"raw\": {\n"
            "    \"k\": [\n"
            "      true,\n"
            "      {}\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"inner\": {\n"
            "    \"a\": 0,\n"
            "    \"b\": null\n"
            "  },\n"
            "  \"more\": null,\n"
            "  \"inners\": [\n"
            "    {\n"
            "      \"a\": 0,\n"
            "      \"b\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encoded(std::vector<std::int64_t>{}, Style::Indented), "[]");
  EXPECT_EQ(encoded(std::string("a"), Style::Indented), R"("a")");
}

TEST(JSONWrite, RawValuesMustBeJSON) {
  // No text at all stands for null, yet a text of one space is among the errors below.
  EXPECT_EQ(encoded(Raw{}), "null");
  EXPECT_EQ(encoded(Raw{" -0 "}), "-0");
  // A number inside raw text is checked for its form and not for its range, so 1e400 is kept
  // although no double can hold it.
  EXPECT_EQ(encoded(Raw{"[1e400]"}), "[1e400]");
  EXPECT_EQ(encoded(Raw{"\"a\xff\""}), "\"a\xef\xbf\xbd\"");
  // In order: an object left open, a trailing comma, two values, nothing but space, and a literal
  // cut short.
  for (const char* bad : {"{", "[1,]", "1 2", " ", "nul"}) {
    SCOPED_TRACE(bad);
    // A good value comes first, to show that one bad element fails the write of the whole list.
    auto r = encode(std::vector<Raw>{{"1"}, {bad}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("json: can't write a raw value: "))
        << r.error().text();
  }
}

// ---- Reading ----

TEST(JSONRead, FillsEveryFieldType) {
  Doc doc;
  // The spaces around the document and inside the raw value are allowed. The number for u is the
  // largest a std::uint64_t holds.
  ASSERT_TRUE(decode(R"( {"flag":true,"i":-5,"u":18446744073709551615,"d":-2.5e-3,"s":"a\"\u00e9",
      "maybe":7,"list":[3,2,1],"map":{"x":1,"y":-1},"raw":{"k" : [1, "\u003c"]},
      "inner":{"a":9,"b":"q"},"more":{"a":1},"inners":[{"b":"z"},{}]} )",
                     doc));
  Doc want{.flag = true,
           .i = -5,
           .u = std::numeric_limits<std::uint64_t>::max(),
           .d = -2.5e-3,
           .s = "a\"é",
           .maybe = 7,
           .list = {3, 2, 1},
           .map = {{"x", 1}, {"y", -1}},
           .raw = {R"({"k":[1,"\u003c"]})"},
           .inner = {9, "q"},
           .more = Inner{1, std::nullopt},
           .inners = {{0, "z"}, {}}};
  EXPECT_EQ(doc, want);

  // What is written reads back the same.
  Doc again;
  // Works only if the writer loses nothing, including the empty optional in more, which is written
  // as null and reads back as empty.
  ASSERT_TRUE(decode(encoded(want), again));
  EXPECT_EQ(again, want);
  // Holds quotes, a newline and the escaped HTML characters, to check that escapes and the spacing
  // of the indented style undo cleanly.
  Config c{"https://d.example.com", "t<&>", "PC \"1\"\n", "http://127.0.0.1:11434", ""}, back;
  ASSERT_TRUE(decode(encoded(c, Style::Indented), back));
  EXPECT_EQ(back, c);
}

TEST(JSONRead, NamesMatchWithoutCaseExactFirst) {
  struct Case {
    const char* doc;
    const char* name;
    const char* NAME;
    const char* key;
  };
  // An exact name wins even when another member matches without case: NAME goes to NAME. Without
  // an exact match the first declared one is taken, so nAmE goes to name. Part of a name, a longer
  // name or an empty key matches nothing.
  const Case cases[] = {
      {R"({"name":"a"})", "a", "", ""},
      {R"({"NAME":"a"})", "", "a", ""},
      {R"({"Name":"a"})", "a", "", ""},  // no exact match: the first declared folded one
      {R"({"nAmE":"a","NAME":"b"})", "a", "b", ""},
      {R"({"KEY":"a"})", "", "", "a"},
      {R"({"kEy":"a"})", "", "", "a"},
      {"{\"\\u212aey\":\"a\"}", "", "", "a"},  // KELVIN SIGN folds to k
      {R"({"keys":"a","ke":"b","":"c"})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Fresh for each row, so a value that lands in the wrong member shows as a text where "" is
    // expected.
    Names n;
    ASSERT_TRUE(decode(c.doc, n));
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.NAME, c.NAME);
    EXPECT_EQ(n.key, c.key);
  }
}

TEST(JSONRead, LaterKeyForTheSameFieldWins) {
  Config c;
  // Config has no member spelled TOKEN, so both keys mean the same member and the order in the
  // document decides, not which spelling is exact.
  ASSERT_TRUE(decode(R"({"token":"a","TOKEN":"b"})", c));
  EXPECT_EQ(c.token, "b");
  ASSERT_TRUE(decode(R"({"TOKEN":"b","token":"a","Token":"c","token":"d"})", c));
  EXPECT_EQ(c.token, "d");
  // A null after a value does not undo it: the member keeps "e".
  ASSERT_TRUE(decode(R"({"token":"e","token":null})", c));
  EXPECT_EQ(c.token, "e");

  // A later object for the same record fills it further; a later list replaces.
  Doc doc;
  // The second object sets b and leaves the a of 1 from the first, so both survive; the list ends
  // as {3}, not {1, 2, 3}.
  ASSERT_TRUE(decode(R"({"inner":{"a":1},"INNER":{"b":"x"},"list":[1,2],"List":[3]})", doc));
  EXPECT_EQ(doc.inner, (Inner{1, "x"}));
  EXPECT_EQ(doc.list, (std::vector<std::int64_t>{3}));
}

TEST(JSONRead, IgnoresUnknownMembers) {
  Config c;
  // Skipped values must still be valid JSON, but neither the range of 1e400 nor the lone surrogate
  // matters in them. The token inside "deep" belongs to another object, so its number is no type
  // error, and a name with a trailing NUL is not the name dashboard.
  ASSERT_TRUE(decode(R"({"x":{"deep":[1,{"token":5}]},"token":"t","extra":[],"n":1e400,
                         "dashboard\u0000":"no","s":"\ud800"})",
                     c));
  EXPECT_EQ(c, (Config{.token = "t"}));
}

TEST(JSONRead, NullAndMissingLeaveFieldsAsTheyWere) {
  // Each member differs from its default, so a member that was reset instead of left alone fails
  // the comparison.
  const Doc full{.flag = true,
                 .i = 1,
                 .u = 2,
                 .d = 3,
                 .s = "s",
                 .maybe = 4,
                 .list = {5},
                 .map = {{"m", 6}},
                 .raw = {"7"},
                 .inner = {8, "b"},
                 .more = Inner{9, std::nullopt},
                 .inners = {{10, std::nullopt}}};
  // The raw member is absent from the list of nulls because it is the exception: it would take
  // null as its text.
  for (const char* text :
       {"null", " {} ", R"({"unknown":1})",
        R"({"flag":null,"i":null,"u":null,"d":null,"s":null,"maybe":null,"list":null,
            "map":null,"inner":null,"more":null,"inners":null,"INNER":{"a":null,"b":null}})"}) {
    SCOPED_TRACE(text);
    Doc doc = full;
    ASSERT_TRUE(decode(text, doc));
    EXPECT_EQ(doc, full);
  }

  // A raw value keeps null as its text; a null element of a list or map is a fresh value.
  Doc doc = full;
  // The old list held 5 and the old map had m at 6. The nulls give 0 in both places, so an element
  // under null neither keeps nor reuses the earlier value.
  ASSERT_TRUE(decode(R"({"raw":null,"list":[null,2],"map":{"m":null}})", doc));
  EXPECT_EQ(doc.raw.text, "null");
  EXPECT_EQ(doc.list, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(doc.map, (std::map<std::string, std::int64_t>{{"m", 0}}));
}

TEST(JSONRead, WrongTypeFailsTheWholeRead) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The path uses declared names, not the spelling in the document: MORE and A are reported as
  // more.a. List positions count from 0 in brackets, map keys follow a dot, and the outermost
  // value is "the document". A line break in a key is shown escaped, and a key of 70 letters is
  // cut to 64 with dots after it.
  const Case cases[] = {
      {R"({"s":5})", R"("s" should be text, not a number)"},
      {R"({"s":true})", R"("s" should be text, not true)"},
      {R"({"s":{}})", R"("s" should be text, not an object)"},
      {R"({"s":[]})", R"("s" should be text, not a list)"},
      {R"({"i":"5"})", R"("i" should be a whole number, not text)"},
      {R"({"i":false})", R"("i" should be a whole number, not false)"},
      {R"({"u":[1]})", R"("u" should be a whole number, not a list)"},
      {R"({"d":"1.5"})", R"("d" should be a number, not text)"},
      {R"({"d":{}})", R"("d" should be a number, not an object)"},
      {R"({"flag":1})", R"("flag" should be true or false, not a number)"},
      {R"({"flag":"true"})", R"("flag" should be true or false, not text)"},
      {R"({"maybe":"x"})", R"("maybe" should be a whole number, not text)"},
      {R"({"list":{}})", R"("list" should be a list, not an object)"},
      {R"({"list":"1,2"})", R"("list" should be a list, not text)"},
      {R"({"list":[1,"2"]})", R"("list[1]" should be a whole number, not text)"},
      {R"({"map":[]})", R"("map" should be an object, not a list)"},
      {R"({"map":{"k":"v"}})", R"("map.k" should be a whole number, not text)"},
      {R"({"map":{"a\nb":"v"}})", R"("map.a\nb" should be a whole number, not text)"},
      {R"({"map":{")" + std::string(70, 'k') + R"(":"v"}})",
       R"("map.)" + std::string(64, 'k') + R"(..." should be a whole number, not text)"},
      {R"({"inner":[]})", R"("inner" should be an object, not a list)"},
      {R"({"inner":"x"})", R"("inner" should be an object, not text)"},
      {R"({"more":0})", R"("more" should be an object, not a number)"},
      {R"({"MORE":{"A":"x"}})", R"("more.a" should be a whole number, not text)"},
      {R"({"inners":[{"a":1},{"b":2}]})", R"("inners[1].b" should be text, not a number)"},
      {"[]", "the document should be an object, not a list"},
      {R"("x")", "the document should be an object, not text"},
      {"5", "the document should be an object, not a number"},
      // The first wrong value is the one reported.
      {R"({"s":1,"i":"x"})", R"("s" should be text, not a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Doc doc;
    // The result is checked before its error is read, since error() has a meaning only on a failed
    // result.
    auto r = decode(c.doc, doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Turns each outcome into text, the value or the error message, so instances for different number
// types share one signature and fit in one table.
template <class T>
std::string readAs(std::string_view text) {
  T v{};
  auto r = decode(text, v);
  if (!r) return r.error().text();
  // Doubles go through appendNumber because std::to_string would print a fixed six decimals,
  // giving 0.100000 for 0.1 and 0.000000 for 1e-7.
  if constexpr (std::is_same_v<T, double>) {
    std::string s;
    if (!appendNumber(s, v)) return "not a number";
    return s;
  } else {
    // Eight-bit values are promoted to a wider integer here, so 255 gives "255" and not a
    // character.
    return std::to_string(v);
  }
}

TEST(JSONRead, NumbersMustFitTheirField) {
  struct Case {
    const char* text;
    std::string (*read)(std::string_view);
    std::string want;
  };
  const std::string int64Range =
      "the document should be a whole number from -9223372036854775808 "
      "to 9223372036854775807, not ";
  const std::string uint64Range =
      "the document should be a whole number from 0 to 18446744073709551615, not ";
  // Integer fields go by spelling: 1.0 and 1e3 are refused although their values are whole, and
  // such errors don't quote a range. A plain integer that doesn't fit gets the limits of the
  // field's type. A minus sign is refused for unsigned fields, even in -0, while a signed field
  // reads it as 0. A double too small to hold becomes 0, as with 1e-400, but one too large is an
  // error.
  const Case cases[] = {
      {"1", readAs<std::int64_t>, "1"},
      {"-9223372036854775808", readAs<std::int64_t>, "-9223372036854775808"},
      {"9223372036854775807", readAs<std::int64_t>, "9223372036854775807"},
      {"9223372036854775808", readAs<std::int64_t>, int64Range + "9223372036854775808"},
      {"-9223372036854775809", readAs<std::int64_t>, int64Range + "-9223372036854775809"},
      {"-0", readAs<std::int64_t>, "0"},
      {"1.0", readAs<std::int64_t>, "the document should be a whole number, not 1.0"},
      {"1e3", readAs<std::int64_t>, "the document should be a whole number, not 1e3"},
      {"1E+2", readAs<std::int64_t>, "the document should be a whole number, not 1E+2"},
      {"-0.5", readAs<std::int64_t>, "the document should be a whole number, not -0.5"},
      {"1e400", readAs<std::int64_t>, "the document should be a whole number, not 1e400"},
      {"18446744073709551615", readAs<std::uint64_t>, "18446744073709551615"},
      {"18446744073709551616", readAs<std::uint64_t>, uint64Range + "18446744073709551616"},
      {"-1", readAs<std::uint64_t>, uint64Range + "-1"},
      {"-0", readAs<std::uint64_t>, uint64Range + "-0"},
      {"1.5", readAs<std::uint64_t>, "the document should be a whole number, not 1.5"},
      {"255", readAs<std::uint8_t>, "255"},
      {"256", readAs<std::uint8_t>, "the document should be a whole number from 0 to 255, not 256"},
      {"-128", readAs<std::int8_t>, "-128"},
      {"-129", readAs<std::int8_t>,
       "the document should be a whole number from -128 to 127, not -129"},
      {"128", readAs<std::int8_t>,
       "the document should be a whole number from -128 to 127, not 128"},
      {"2147483648", readAs<std::int32_t>,
       "the document should be a whole number from -2147483648 to 2147483647, not 2147483648"},
      {"4294967295", readAs<std::uint32_t>, "4294967295"},
      // A double takes any number that a double can hold.
      {"1", readAs<double>, "1"},
      {"-1", readAs<double>, "-1"},
      {"-0", readAs<double>, "-0"},
      {"0.1", readAs<double>, "0.1"},
      {"1.5e300", readAs<double>, "1.5e+300"},
      {"1E-7", readAs<double>, "1e-7"},
      {"1e-400", readAs<double>, "0"},
      {"18446744073709551616", readAs<double>, "18446744073709552000"},
      {"123456789012345678901234567890", readAs<double>, "1.2345678901234568e+29"},
      {"1e400", readAs<double>, "the document is out of range: 1e400"},
      {"-1e400", readAs<double>, "the document is out of range: -1e400"},
      {"\"1\"", readAs<double>, "the document should be a number, not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.want);
  }
  // A number of 500 digits checks that the error quotes just its beginning, followed by dots, and
  // so stays readable.
  std::string longNumber(500, '9');
  EXPECT_EQ(readAs<std::int64_t>(longNumber),
            int64Range + "9999999999999999999999999999999999999999...");
}

TEST(JSONRead, ListsAreReplacedMapsAndRecordsFilled) {
  // Starts with contents in every member the document touches, so that replacing and filling give
  // different results.
  Doc doc{.list = {9, 9, 9},
          .map = {{"keep", 1}, {"old", 1}},
          .inner = {1, "b"},
          .more = Inner{2, "c"}};
  // The three old elements of list give way to one. In map, old goes from 1 to 3 and keep stays,
  // while inner keeps its b and more, which already has a value, keeps its a of 2.
  ASSERT_TRUE(
      decode(R"({"list":[1],"map":{"old":3,"new":2},"inner":{"a":5},"more":{"b":"d"}})", doc));
  EXPECT_EQ(doc.list, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(doc.map, (std::map<std::string, std::int64_t>{{"keep", 1}, {"new", 2}, {"old", 3}}));
  EXPECT_EQ(doc.inner, (Inner{5, "b"}));
  EXPECT_EQ(doc.more, (Inner{2, "d"}));

  // An empty list clears the member, unlike null, which would leave it alone.
  ASSERT_TRUE(decode(R"({"list":[]})", doc));
  EXPECT_TRUE(doc.list.empty());

  // The rule holds at both levels: the earlier "x" is gone and the empty inner list is kept in its
  // place.
  std::vector<std::vector<std::string>> nested{{"x"}};
  ASSERT_TRUE(decode(R"([["a","b"],[],["c"]])", nested));
  EXPECT_EQ(nested, (std::vector<std::vector<std::string>>{{"a", "b"}, {}, {"c"}}));
}

TEST(JSONRead, RawValuesKeepTheirJSON) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {R"( {"a" : [1, 2.50, "<\u00e9"], "b":{}} )", R"({"a":[1,2.50,"\u003cé"],"b":{}})"},
      {R"("x\ny")", R"("x\ny")"},
      {"-0", "-0"},
      {"-12", "-12"},
      {"18446744073709551616", "18446744073709551616"},
      {"1E+400", "1E+400"},
      {"0e0", "0e0"},
      {"true", "true"},
      {"null", "null"},
      {"[ ]", "[]"},
      {"[[[]]]", "[[[]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Raw raw;
    ASSERT_TRUE(decode(c.value, raw));
    EXPECT_EQ(raw.text, c.want);
    Doc doc;
    // The same value as a member, to show that the spaces around it are dropped there as well.
    ASSERT_TRUE(decode(std::string(R"({"raw":)") + c.value + "}", doc));
    EXPECT_EQ(doc.raw.text, c.want);
  }
}

TEST(JSONRead, RawValuesReadAgain) {
  Queue q;
  // The second running entry is an object where a list is expected. This read accepts it, since
  // each element is kept raw.
  ASSERT_TRUE(decode(R"({"queue_running":[[0,"id-1",{"x":1},{},["n"]],{"not":"a list"},[1,2]],
                         "queue_pending":[[1,"id-2"],null]})",
                     q));
  ASSERT_EQ(q.running.size(), 3u);
  ASSERT_EQ(q.pending.size(), 2u);
  EXPECT_EQ(q.pending[1].text, "null");

  std::vector<Raw> entry;
  ASSERT_TRUE(decode(q.running[0].text, entry));
  ASSERT_EQ(entry.size(), 5u);
  std::string id;
  // The raw text of a string still has its quotes and escapes, so it takes one more decode to get
  // id-1 itself.
  ASSERT_TRUE(decode(entry[1].text, id));
  EXPECT_EQ(id, "id-1");
  EXPECT_EQ(entry[2].text, R"({"x":1})");

  entry.clear();
  EXPECT_FALSE(decode(q.running[1].text, entry));  // an object is no list
  entry.clear();
  ASSERT_TRUE(decode(q.running[2].text, entry));
  // Element 1 of the third entry is the number 2, so reading it as text must fail.
  EXPECT_FALSE(decode(entry[1].text, id));  // a number is no text

  std::map<std::string, HistoryEntry> history;
  ASSERT_TRUE(decode(R"({"p1":{"outputs":{"9":{"images":[{"filename":"a.png"},{"filename":""}],
                                               "text":["x"]}},
                               "status":{"status_str":"success","completed":true,
                                         "messages":[["execution_start",{"timestamp":1000}],
                                                     ["execution_success",{"timestamp":5000.5}]]}},
                         "p2":{"outputs":{},"status":null}})",
                     history));
  ASSERT_EQ(history.size(), 2u);
  // operator[] would add an empty entry for an absent key, which is why the size is checked first.
  const HistoryEntry& p1 = history["p1"];
  EXPECT_EQ(p1.outputs.at("9").at("images").text, R"([{"filename":"a.png"},{"filename":""}])");
  EXPECT_EQ(p1.outputs.at("9").at("text").text, R"(["x"])");
  ASSERT_TRUE(p1.status);
  ASSERT_EQ(p1.status->messages.size(), 2u);
  Message m;
  // The first index picks the message and the second its details: messages[1][1] is
  // {"timestamp":5000.5}.
  ASSERT_TRUE(decode(p1.status->messages[1][1].text, m));
  EXPECT_EQ(m.timestamp, 5000.5);
  EXPECT_FALSE(history["p2"].status);

  // A message that is not a list fails the whole history.
  history.clear();
  // In contrast to the queue, the inner lists are typed here, so the wrong shape fails at once.
  // The path goes through the map key p down to the message's position.
  auto r = decode(R"({"p":{"status":{"messages":[{"a":1}]}}})", history);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"("p.status.messages[0]" should be a list, not an object)");
}

TEST(JSONRead, OnlyOneWholeJSONValue) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Positions count bytes of the input from 1, so in "{} x" the x is byte 4. They count the text
  // as given: two bad bytes in a string count as two, although each reads as a three-byte
  // replacement. Text that stops too early has its own message without a position. Rows with a NUL
  // give their length, so that the NUL is part of the text and is reported as an error where it
  // stands.
  const Case cases[] = {
      {"", "unexpected end of JSON"},
      {" \n\t\r ", "unexpected end of JSON"},
      {"{", "unexpected end of JSON"},
      {R"({"token":)", "unexpected end of JSON"},
      {R"({"token":"abc)", "unexpected end of JSON"},
      {"[1,2", "unexpected end of JSON"},
      {"tru", "unexpected end of JSON"},
      {"{} x", "invalid JSON: syntax error at byte 4"},
      {"{}{}", "invalid JSON: syntax error at byte 3"},
      {"1 2", "invalid JSON: syntax error at byte 3"},
      {R"({"a":1,})", "invalid JSON: syntax error at byte 8"},
      {"{'a':1}", "invalid JSON: syntax error at byte 2"},
      {"[01]", "invalid JSON: syntax error at byte 3"},
      {"[1.]", "invalid JSON: syntax error at byte 4"},
      {"NaN", "invalid JSON: syntax error at byte 1"},
      {"[Infinity]", "invalid JSON: syntax error at byte 2"},
      {"// x\n{}", "invalid JSON: syntax error at byte 1"},
      {"\xef\xbb\xbf{}", "invalid JSON: syntax error at byte 1"},
      {std::string("{}\0", 3), "invalid JSON: syntax error at byte 3"},
      {std::string("[1,\0", 4), "invalid JSON: syntax error at byte 4"},
      {std::string("[1,\0 x", 6), "invalid JSON: syntax error at byte 4"},
      {std::string("[x\0", 3), "invalid JSON: syntax error at byte 2"},
      {"[\"a\x01\"]", "invalid JSON: syntax error at byte 4"},
      {R"(["\x"])", "invalid JSON: syntax error at byte 4"},
      {"{\"s\":\"\xff\xff\"} x", "invalid JSON: syntax error at byte 12"},
      {"[1e400,\"\xff\", \xff]", "invalid JSON: syntax error at byte 13"},
      // A syntax error wins over a wrong type before it.
      {R"({"token":5,)", "unexpected end of JSON"},
      {R"({"token":5} x)", "invalid JSON: syntax error at byte 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A Config suits the last two rows, where a number for token would be a type error by itself.
    // The syntax error further on is the one reported, so a type error can't be returned before
    // the rest of the text is checked.
    Config cfg;
    auto r = decode(c.text, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(JSONRead, InvalidUTF8BecomesReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"valid", "\"é😀\"", "é😀"},
      {"bad byte",
       "\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"truncated", "\"\xe2\x82\"", fffd + fffd},
      {"overlong", "\"\xc0\xaf\"", fffd + fffd},
      {"surrogate bytes", "\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"escaped pair", R"("\ud83d\ude00")", "😀"},
      {"lone high escape", R"("\ud800")", fffd},
      {"lone high escape before text", R"("\uD800\u0041")", fffd + "A"},
      {"lone low escape", R"("\udc00x")", fffd + "x"},
      {"high escape before a pair", R"("\ud800\ud83d\ude00")", fffd + "😀"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"replacement itself", R"("\ufffd")", fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    ASSERT_TRUE(decode(c.text, s));
    EXPECT_EQ(s, c.want);
  }
  // Keys too.
  std::map<std::string, int> m;
  // The key is looked up in its repaired form, so two keys that differ only in their bad bytes
  // would become the same key.
  ASSERT_TRUE(decode("{\"k\xff\":1}", m));
  EXPECT_EQ(m.count("k" + fffd), 1u);
}

TEST(JSONRead, DeepNestingFailsCleanly) {
  const std::string tooDeep = "invalid JSON: nested more than 512 levels deep";
  // Gives n lists, one inside the other: nested(2) is "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };

  Raw raw;
  // 512 levels are still accepted and 513 are not, which fixes the limit on both sides.
  ASSERT_TRUE(decode(nested(512), raw));
  EXPECT_EQ(raw.text, nested(512));
  auto r = decode(nested(513), raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), tooDeep);

  std::string objects;
  // 100000 objects are opened and none closed, so the text also ends too early; the depth is what
  // gets reported.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  // The second text hides 600 levels under the unknown key x, so skipped values count towards the
  // limit too. The first is a list where a record belongs, and the depth error comes before that
  // type error.
  for (const std::string& text :
       {std::string(1000000, '['), R"({"token":"t","x":)" + nested(600) + "}", objects}) {
    Config c;
    r = decode(text, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tooDeep);
  }

  // Writing a deep raw value is refused the same way.
  auto w = encode(Raw{nested(513)});
  // The writer puts its own prefix before the reader's message, so both keep to the same limit and
  // wording.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "json: can't write a raw value: " + tooDeep);
}

TEST(JSONRead, LargeDocument) {
  std::string text = "[";
  // Each element ends in a comma, so the "{}" added after the loop closes the list without a
  // trailing comma and makes 20001 elements.
  for (int i = 0; i < 20000; ++i) text += R"({"a":1,"b":"xyz"},)";
  text += "{}]";
  std::vector<Inner> v;
  ASSERT_TRUE(decode(text, v));
  EXPECT_EQ(v.size(), 20001u);
  // Index 19999 is the last of the repeated elements, so this shows that values are still right at
  // the far end of the list.
  EXPECT_EQ(v[19999], (Inner{1, "xyz"}));
}

}  // namespace
}  // namespace vintrel::base::json
