/*
 * Checks the walk over JSON text: where elements and members begin and end, which member a name
 * picks, and how a string is unescaped. Some inputs pass through the JSON reader first, by rawOf,
 * as the walk expects of its text. Others are literals, to show white space between tokens and
 * broken punctuation just as written.
 */
#include "internal/collect/raw_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace vintrel::collect::raw {
namespace {

// A document's value as the JSON reader keeps it raw.
std::string rawOf(std::string_view json) {
  base::json::Raw r;
  EXPECT_TRUE(base::json::decode(json, r)) << json;
  return r.text;
}

// Copies the slices, which point into the list's text, and ignores whether the walk found the list
// well formed.
std::vector<std::string> elements(std::string_view list) {
  std::vector<std::string> out;
  forEachElement(list, [&](std::string_view e) {
    out.emplace_back(e);
    return true;
  });
  return out;
}

TEST(RawJSON, Elements) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> want;  // as raw texts
  };
  // A quote ends a string after an even number of backslashes. In the last text of the escape
  // case, the first inner quote follows three backslashes and is skipped; the next follows none
  // and closes the string.
  const Case cases[] = {
      {"empty list", "[ ]", {}},
      {"scalars",
       R"([1, -2.5e3, true, false, null, "x"])",
       {"1", "-2.5e3", "true", "false", "null", "\"x\""}},
      {"brackets and commas inside strings",
       R"(["a,b]", "{c}", "[", "]]"])",
       {R"("a,b]")", R"("{c}")", R"("[")", R"("]]")"}},
      {"escaped quotes and backslashes",
       R"(["say \"hi\", ok", "ends in \\", "\\\"", 1])",
       {R"("say \"hi\", ok")", R"("ends in \\")", R"("\\\"")", "1"}},
      {"nested",
       R"([[1,[2,[3]]], {"a":[1,{"b":"]"}]}, []])",
       {"[1,[2,[3]]]", R"({"a":[1,{"b":"]"}]})", "[]"}},
      {"escaped by the reader",
       R"(["<b>&", "\u00e9"])",
       {R"("\u003cb\u003e\u0026")", "\"\xC3\xA9\""}},
      {"an object has no elements", R"({"a":1})", {}},
      {"a string has no elements", R"("[1,2]")", {}},
      {"null has no elements", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = rawOf(c.json);
    EXPECT_EQ(elements(raw), c.want);
    EXPECT_EQ(count(raw), c.want.size());
  }
  // Empty text is no JSON document, so it can't go through rawOf and is tried directly.
  EXPECT_EQ(count(""), 0u);
  EXPECT_EQ(kindOf(""), Kind::Missing);
}

// The member a field is read from, as the JSON reader picks it.
TEST(RawJSON, Member) {
  struct Case {
    std::string object;
    std::string want;
  };
  const Case cases[] = {
      {R"({"models":[1]})", "[1]"},
      {R"({"Models":[1]})", "[1]"},
      {R"({"models":[1],"MODELS":[2]})", "[2]"},
      {R"({"models":[1],"models":null})", "[1]"},
      {R"({"other":[1]})", ""},
      {R"({"mod\u0065ls":3})", "3"},
      {R"([{"models":[1]}])", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(member(c.object, "models"), c.want);
  }
}

TEST(RawJSON, ElementAndText) {
  // Kept in a named string because element returns views into it.
  std::string raw = rawOf(R"([7, "a\"b\u003c", {"x":1}, "plain"])");
  EXPECT_EQ(element(raw, 0), "7");
  EXPECT_EQ(element(raw, 2), R"({"x":1})");
  EXPECT_EQ(element(raw, 4), std::nullopt);
  EXPECT_EQ(text(*element(raw, 1)), "a\"b<");
  EXPECT_EQ(text(*element(raw, 3)), "plain");
  EXPECT_EQ(text(*element(raw, 0)), std::nullopt);
  EXPECT_EQ(text(*element(raw, 2)), std::nullopt);
  EXPECT_EQ(element(rawOf(R"({"a":[1,2]})"), 0), std::nullopt);
}

// Answers as servers write them, with white space between tokens.
TEST(RawJSON, WhiteSpace) {
  std::string list = " [ 1 , \"a b\" ,\n[ 2 ,3 ] ,\t{ \"k\" : [ ] } ]\r\n";
  // White space around an element is cut off, but inside a nested list or object it stays as
  // written.
  EXPECT_EQ(elements(list),
            (std::vector<std::string>{"1", "\"a b\"", "[ 2 ,3 ]", "{ \"k\" : [ ] }"}));
  std::vector<std::pair<std::string, std::string>> members;
  bool ok = forEachMember(" { \"a\" : 1 ,\n\"b\":[ 1, 2 ] , \"c\" :{ } } ",
                          [&](std::string_view k, std::string_view v) {
                            members.emplace_back(k, v);
                            return true;
                          });
  EXPECT_TRUE(ok);
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"\"a\"", "1"}, {"\"b\"", "[ 1, 2 ]"}, {"\"c\"", "{ }"}}));
  EXPECT_EQ(text(" \"x\" "), "x");
  EXPECT_EQ(kindOf(" \n[1]"), Kind::List);
}

// Text that is not JSON gives a walk that says so (and slices the JSON reader refuses).
TEST(RawJSON, BadPunctuation) {
  // The callback has to return true throughout: a walk stopped by its callback also returns true,
  // which would hide bad punctuation further on.
  auto walk = [](std::string_view object) {
    return forEachMember(object, [](std::string_view, std::string_view) { return true; });
  };
  EXPECT_TRUE(walk("{}"));
  EXPECT_TRUE(walk(R"({"a":1,"b":2})"));
  // After a comma the walk needs another quoted key, so a closing brace there is an error.
  EXPECT_FALSE(walk(R"({"a":1,})"));
  EXPECT_FALSE(walk(R"({"a" 1})"));
  EXPECT_FALSE(walk(R"({"a":1 "b":2})"));
  EXPECT_FALSE(walk(R"({"a":1)"));
  EXPECT_FALSE(walk(R"({a:1})"));
  EXPECT_FALSE(forEachElement("[1,2", [](std::string_view) { return true; }));
  EXPECT_FALSE(forEachElement("[1 2]", [](std::string_view) { return true; }));
}

// The walk stops when asked to.
TEST(RawJSON, StopsEarly) {
  std::string raw = rawOf("[1,2,3,4]");
  std::vector<std::string> seen;
  forEachElement(raw, [&](std::string_view e) {
    seen.emplace_back(e);
    // The size is tested after the element is added, so the second call returns false and "3" is
    // not visited.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace vintrel::collect::raw
