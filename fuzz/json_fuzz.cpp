// The JSON reader on any text. What is read must write, and what is written must read
// back as the same value and write again as the same text. A value kept raw is the
// document's value (as nlohmann-json reads both), and a document nlohmann-json takes is
// never refused as a raw value unless it nests too deep. A report read from the text
// is then held to the dashboard's limits and written.
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/section_check.h"
#include "internal/base/json.h"
#include "internal/report/report.h"

using namespace vintrel;

namespace {

struct Inner {
  std::string s;
  std::optional<std::int64_t> n;
  std::vector<std::uint8_t> small;
  static void jsonFields(auto& self, auto&& field) {
    field("s", self.s);
    field("n", self.n);
    field("small", self.small);
  }
  bool operator==(const Inner&) const = default;
};

// Every kind of field the reader knows.
struct Everything {
  bool b = false;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  std::string s;
  std::optional<std::string> os;
  std::optional<double> od;
  std::vector<std::string> vs;
  std::vector<std::vector<std::int64_t>> vv;
  std::map<std::string, Inner> m;
  std::optional<Inner> oi;
  std::vector<Inner> vi;
  base::json::Raw raw;
  std::map<std::string, base::json::Raw> rawMap;
  static void jsonFields(auto& self, auto&& field) {
    field("b", self.b);
    field("i8", self.i8);
    field("u16", self.u16);
    field("i32", self.i32);
    field("u32", self.u32);
    field("i64", self.i64);
    field("u64", self.u64);
    field("d", self.d);
    field("s", self.s);
    field("os", self.os);
    field("od", self.od);
    field("vs", self.vs);
    field("vv", self.vv);
    field("m", self.m);
    field("oi", self.oi);
    field("vi", self.vi);
    field("raw", self.raw);
    field("rawMap", self.rawMap);
  }
  bool operator==(const Everything&) const = default;
};

// A raw value written empty is null, and null reads as the text "null".
void sameNull(base::json::Raw& r) {
  if (r.text == "null") r.text.clear();
}
void sameNull(Everything& e) {
  sameNull(e.raw);
  for (auto& [k, v] : e.rawMap) sameNull(v);
}
void sameNull(auto&) {}

// Written, read back and written again: the same value and the same text.
template <class T>
void roundTrip(const T& value, const char* what) {
  for (base::json::Style style : {base::json::Style::Compact, base::json::Style::Indented}) {
    auto text = base::json::encode(value, style);
    fuzz::check(text.has_value(),
                std::string(what) + " read but not written: " + (text ? "" : text.error().text()));
    T again{};
    auto r = base::json::decode(*text, again);
    fuzz::check(r.has_value(), std::string(what) + " written but not read back: " +
                                   (r ? "" : r.error().text()) + " in " + *text);
    T expected = value;
    sameNull(expected);
    sameNull(again);
    fuzz::check(again == expected, std::string(what) + " read back differently: " + *text);
    auto twice = base::json::encode(again, style);
    fuzz::check(twice && *twice == *text, std::string(what) + " written differently twice");
  }
}

std::size_t depth(std::string_view text) {
  std::size_t d = 0, most = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++d);
    } else if ((c == ']' || c == '}') && d > 0) {
      --d;
    }
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);

  Everything e;
  if (base::json::decode(in, e)) {
    fuzz::check(std::isfinite(e.d) && (!e.od || std::isfinite(*e.od)), "a number not finite");
    roundTrip(e, "a record");
  }

  base::json::Raw raw;
  auto rawResult = base::json::decode(in, raw);
  bool rawRead = rawResult.has_value();
  // nlohmann-json takes a NUL byte for the end of the text and skips a byte-order mark;
  // this reader refuses both.
  nlohmann::json theirs = in.find('\0') == std::string_view::npos && !in.starts_with("\xEF\xBB\xBF")
                              ? nlohmann::json::parse(in.begin(), in.end(), nullptr, false)
                              : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!theirs.is_discarded() && depth(in) <= 500) {
    fuzz::check(rawRead, "a document nlohmann-json reads was refused: " +
                             (rawRead ? "" : rawResult.error().text()));
  }
  if (rawRead) {
    // Where nlohmann-json reads the document, it reads the raw value as the same value.
    // (It refuses what this reader takes on purpose: invalid UTF-8, and numbers beyond a
    // double, which fail only where they are read as a number.)
    if (!theirs.is_discarded()) {
      nlohmann::json again = nlohmann::json::parse(raw.text, nullptr, false);
      fuzz::check(!again.is_discarded(), "the raw value is not JSON: " + raw.text);
      fuzz::check(again == theirs, "the raw value is not the document's: " + raw.text);
    }
    base::json::Raw twice;
    fuzz::check(base::json::decode(raw.text, twice) && twice == raw,
                "the raw value does not read back as itself");
    roundTrip(raw, "a raw value");
  }

  report::Report r;
  if (base::json::decode(in, r)) fuzz::checkBounded(r);
  return 0;
}
