/*
 * Checks a JSON report against constexpr tables of what it may hold, and gives either four of its
 * texts or an error with a list of issues. checkReport parses the body while Duplicates follows
 * the parser's events, then Checker walks the parsed value along the tables, from kReportShape
 * down. Both add to one Checker, so members given twice come first in the list. An issue doesn't
 * end the walk, so one pass gathers as many as fit, but a parse failure gives only the parser's
 * message. The texts are filled in only when no issue was found.
 */
#include "tools/devdash/check.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

namespace vintrel::devdash {

namespace {

using Json = nlohmann::ordered_json;

// 2^53: the largest whole number the agent sends, since every integer up to it is
// exactly a double.
constexpr long double kMaxWhole = 9007199254740992.0L;

// Time and State are JSON strings too: typeName and hasType treat them as text, and
// Checker::member then tests what they say.
enum class Type { Int, Number, Text, Bool, Time, State, Object, List };

// Member points to a Shape and Shape spans Members, so one of them has to be declared before it is
// defined.
struct Shape;

// One row of a table. The order of the rows matters as well: Checker::object expects a report's
// members in the order of its table.
struct Member {
  std::string_view name;
  Type type;
  bool nullable = false;
  // Int and Number: the inclusive range. Text: the most UTF-16 units (hi). List: the
  // most entries (hi).
  long double lo = 0;
  // Left at 0 this is a real limit, not "no limit": a Text or List would have to be empty, and a
  // number could not be above 0.
  long double hi = 0;
  // Checker::member follows this pointer without a test, so each Object or List row has to set it.
  const Shape* shape = nullptr;  // an Object's, or a List's entries'
};

struct Shape {
  std::span<const Member> members;
};

// The document, as Bound leaves it.
constexpr Member kAgent[] = {
    {.name = "version", .type = Type::Text, .hi = 40},
};
constexpr Member kHost[] = {
    {.name = "hostname", .type = Type::Text, .hi = 64},
    {.name = "os", .type = Type::Text, .nullable = true, .hi = 80},
    {.name = "cpuModel", .type = Type::Text, .nullable = true, .hi = 80},
    {.name = "cpuPercent", .type = Type::Number, .nullable = true, .lo = 0, .hi = 100},
    {.name = "memUsedBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "memTotalBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "uptimeSeconds", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
};
// Only the range of an index is checked, not whether it is unique or equals the entry's place in
// the list.
constexpr Member kGPU[] = {
    {.name = "index", .type = Type::Int, .lo = 0, .hi = 15},
    {.name = "name", .type = Type::Text, .hi = 80},
    {.name = "driver", .type = Type::Text, .nullable = true, .hi = 40},
    {.name = "loadPercent", .type = Type::Number, .nullable = true, .lo = 0, .hi = 100},
    {.name = "memUsedBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "memTotalBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "temperatureC", .type = Type::Number, .nullable = true, .lo = -50, .hi = 150},
    {.name = "powerWatts", .type = Type::Number, .nullable = true, .lo = 0, .hi = 5000},
    {.name = "powerLimitWatts", .type = Type::Number, .nullable = true, .lo = 0, .hi = 5000},
    {.name = "fanPercent", .type = Type::Number, .nullable = true, .lo = 0, .hi = 100},
};
constexpr Member kModel[] = {
    {.name = "name", .type = Type::Text, .hi = 120},
    {.name = "sizeBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "vramBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "expiresAt", .type = Type::Time, .nullable = true},
    {.name = "contextLength", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
};
// A shape has to stand above the table that takes its address, so the tables run from the
// innermost objects out to the report.
constexpr Shape kModelShape{kModel};
constexpr Member kOllama[] = {
    {.name = "reachable", .type = Type::Bool},
    {.name = "error", .type = Type::Text, .nullable = true, .hi = 200},
    {.name = "version", .type = Type::Text, .nullable = true, .hi = 40},
    {.name = "loaded", .type = Type::List, .hi = 32, .shape = &kModelShape},
    {.name = "installed", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
};
constexpr Member kJob[] = {
    {.name = "id", .type = Type::Text, .hi = 64},
    {.name = "startedAt", .type = Type::Time, .nullable = true},
};
constexpr Member kFinished[] = {
    {.name = "id", .type = Type::Text, .hi = 64},
    {.name = "finishedAt", .type = Type::Time, .nullable = true},
    {.name = "ok", .type = Type::Bool},
    {.name = "outputs", .type = Type::Int, .lo = 0, .hi = kMaxWhole},
};
constexpr Shape kJobShape{kJob};
constexpr Shape kFinishedShape{kFinished};
constexpr Member kComfy[] = {
    {.name = "reachable", .type = Type::Bool},
    {.name = "error", .type = Type::Text, .nullable = true, .hi = 200},
    {.name = "version", .type = Type::Text, .nullable = true, .hi = 40},
    {.name = "vramBytes", .type = Type::Int, .nullable = true, .lo = 0, .hi = kMaxWhole},
    {.name = "running", .type = Type::List, .hi = 16, .shape = &kJobShape},
    {.name = "pending", .type = Type::Int, .lo = 0, .hi = kMaxWhole},
    {.name = "recent", .type = Type::List, .hi = 10, .shape = &kFinishedShape},
};
constexpr Shape kAgentShape{kAgent};
constexpr Shape kHostShape{kHost};
constexpr Shape kGPUShape{kGPU};
constexpr Shape kOllamaShape{kOllama};
constexpr Shape kComfyShape{kComfy};
// The equal bounds of "v" pin it to one value: a 2 there gives "v: should be 1, not 2" instead of
// "2 is above 1".
constexpr Member kReport[] = {
    {.name = "v", .type = Type::Int, .lo = 1, .hi = 1},
    {.name = "state", .type = Type::State},
    {.name = "sentAt", .type = Type::Time},
    {.name = "agent", .type = Type::Object, .shape = &kAgentShape},
    {.name = "host", .type = Type::Object, .shape = &kHostShape},
    {.name = "gpus", .type = Type::List, .hi = 8, .shape = &kGPUShape},
    {.name = "ollama", .type = Type::Object, .nullable = true, .shape = &kOllamaShape},
    {.name = "comfy", .type = Type::Object, .nullable = true, .shape = &kComfyShape},
};
constexpr Shape kReportShape{kReport};

// The value's side of a "should be ..., not ..." message. Booleans and numbers show their value,
// while objects, lists and texts show only their kind, which keeps the message short.
std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    default:
      return v.dump();  // a number shows itself
  }
}

std::string typeName(Type t) {
  switch (t) {
    case Type::Int:
      return "a whole number";
    case Type::Number:
      return "a number";
    case Type::Text:
    case Type::Time:
    case Type::State:
      return "text";
    case Type::Bool:
      return "true or false";
    case Type::Object:
      return "an object";
    case Type::List:
      return "a list";
  }
  return "?";
}

bool hasType(const Json& v, Type t) {
  switch (t) {
    case Type::Int:
      return v.is_number_integer();
    case Type::Number:
      return v.is_number();
    case Type::Text:
    case Type::Time:
    case Type::State:
      return v.is_string();
    case Type::Bool:
      return v.is_boolean();
    case Type::Object:
      return v.is_object();
    case Type::List:
      return v.is_array();
  }
  return false;
}

// A text as it appears in an issue: quoted, and cut when it is long.
std::string quoted(const std::string& s) {
  constexpr std::size_t kShown = 40;
  std::size_t end = 0, chars = 0;
  while (end < s.size() && chars < kShown) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    // The lead byte tells how long the UTF-8 sequence is, so the cut falls between characters.
    // Half a character would make dump() throw. The parser refuses malformed UTF-8, so the lead
    // bytes can be relied on here.
    end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // A text of exactly 40 characters is shown whole; with 41, the first 40 are quoted and the
  // ellipsis follows the closing quote.
  if (end >= s.size()) return Json(s).dump();
  return Json(s.substr(0, end)).dump() + "…";
}

std::string number(long double v) {
  // The bounds are whole numbers within 2^53: shown as such, not as 1.0 or 9.0e+15.
  if (v == static_cast<long double>(static_cast<std::int64_t>(v))) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  return Json(static_cast<double>(v)).dump();
}

long double valueOf(const Json& v) {
  // Unsigned goes first because is_number_integer() is true for unsigned values too. Read as
  // int64, 18446744073709551615 would turn into -1 and be reported as below 0 instead of above the
  // maximum.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

class Checker {
 public:
  // Issues past the limit are still counted, so that clean() stays right and issues() can say how
  // many were left out.
  void add(const std::string& path, const std::string& what) {
    ++total_;
    if (issues_.size() < kMaxIssues) issues_.push_back(path + ": " + what);
  }

  // Compares one object with its table: each key it has, in the order of the document, then the
  // rows no key matched. It and member() call each other to go deeper, and the depth is bounded by
  // the tables, not by the input, since unknown members are not entered.
  void object(const Json& v, const std::string& path, const Shape& shape) {
    const auto& members = shape.members;
    auto find = [&](const std::string& name) -> std::size_t {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name == name) return i;
      }
      return members.size();
    };
    // The top object has an empty path, so its members are named "host" and not ".host"; deeper
    // ones become "host.os".
    auto at = [&](std::string_view name) {
      return path.empty() ? std::string(name) : path + "." + std::string(name);
    };
    std::vector<bool> seen(members.size());
    std::size_t last = 0;
    bool ordered = true;
    // ordered_json keeps the keys as the document had them. The default json type sorts them, and
    // the order check below would then say nothing about the input.
    for (const auto& [key, value] : v.items()) {
      std::size_t i = find(key);
      if (i == members.size()) {
        add(at(key), "not a member the report has");
        continue;
      }
      // last is the furthest row reached so far. With hostname, cpuModel, os, the rows are 0, 2,
      // 1: at os, 1 < 2 gives "host.os: out of order: it goes before cpuModel". Only the first
      // such member of an object is reported, as one misplaced key can put many others out of
      // order.
      if (ordered && i < last) {
        add(at(key), "out of order: it goes before " + std::string(members[last].name));
        ordered = false;
      }
      last = std::max(last, i);
      seen[i] = true;
      member(value, at(key), members[i]);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!seen[i]) add(at(members[i].name), "missing");
    }
  }

  // Null is settled first, then the type, and only then the content: get_ref() in the cases below
  // would throw on a value of another type. A null or a wrong type gives at most one issue and
  // ends the check of that member.
  void member(const Json& v, const std::string& path, const Member& m) {
    if (v.is_null()) {
      if (!m.nullable) add(path, "should be " + typeName(m.type) + ", not null");
      return;
    }
    if (!hasType(v, m.type)) {
      add(path,
          "should be " + typeName(m.type) + (m.nullable ? " or null" : "") + ", not " + kindOf(v));
      return;
    }
    switch (m.type) {
      case Type::Int:
      case Type::Number: {
        long double x = valueOf(v);
        if (m.lo == m.hi && x != m.lo) {
          add(path, "should be " + number(m.lo) + ", not " + v.dump());
        } else if (x < m.lo) {
          add(path, v.dump() + " is below " + number(m.lo));
        } else if (x > m.hi) {
          add(path, v.dump() + " is above " + number(m.hi));
        }
        break;
      }
      case Type::Text: {
        // The limit is in UTF-16 units, not in bytes or characters, so the size of the string
        // would not do.
        std::size_t units = utf16Length(v.get_ref<const std::string&>());
        if (units > m.hi) {
          add(path, std::to_string(units) + " UTF-16 units, more than " + number(m.hi));
        }
        break;
      }
      case Type::Time: {
        const auto& s = v.get_ref<const std::string&>();
        if (!isTime(s)) add(path, quoted(s) + " is not a UTC time like 2024-06-01T19:34:56Z");
        break;
      }
      case Type::State: {
        const auto& s = v.get_ref<const std::string&>();
        if (s != "running" && s != "sleeping" && s != "stopping") {
          add(path, quoted(s) + " is not one of running, sleeping, stopping");
        }
        break;
      }
      case Type::Bool:
        break;
      case Type::Object:
        object(v, path, *m.shape);
        break;
      case Type::List:
        if (v.size() > m.hi) {
          add(path, std::to_string(v.size()) + " entries, more than " + number(m.hi));
        }
        // Entries are checked even when the list is too long, so one report can give both kinds of
        // issue.
        for (std::size_t i = 0; i < v.size(); ++i) {
          const Json& e = v[i];
          std::string at = path + "[" + std::to_string(i) + "]";
          if (!e.is_object()) {
            add(at, "should be an object, not " + kindOf(e));
          } else {
            object(e, at, *m.shape);
          }
        }
        break;
    }
  }

  // Moves the list out, hence the && qualifier: call it once, last. With three issues over the
  // limit, the extra closing line reads "and 3 more", so the list can be one longer than
  // kMaxIssues.
  std::vector<std::string> issues() && {
    if (total_ > issues_.size()) {
      issues_.push_back("and " + std::to_string(total_ - issues_.size()) + " more");
    }
    return std::move(issues_);
  }
  bool clean() const { return total_ == 0; }

 private:
  std::vector<std::string> issues_;
  std::size_t total_ = 0;
};

// Follows the parser to name members given twice in one object, which a parsed value
// no longer shows.
class Duplicates {
 public:
  explicit Duplicates(Checker& out) : out_(out) {}

  // Start and end events keep frames_ equal to the objects and lists now open. Returning true
  // makes the parser keep the value.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
        // begin() runs before the push, so it still sees the enclosing frame and gives this
        // object's path within it.
        frames_.push_back({false, 0, {}, begin()});
        break;
      case E::array_start:
        frames_.push_back({true, 0, {}, begin()});
        break;
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        break;
      case E::key: {
        Frame& f = frames_.back();
        key_ = parsed.get<std::string>();
        // insert() tells whether the key is new to this object. Each object has a frame of its
        // own, so "name" in two entries of a list is no duplicate.
        if (!f.keys.insert(key_).second) {
          out_.add(f.path.empty() ? key_ : f.path + "." + key_, "given twice");
        }
        break;
      }
      case E::value:
        // The path isn't needed for a plain value, but the count is: in [7, {}] the object is
        // entry 1 only because the 7 was counted.
        begin();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool list;
    // The index the next entry of a list gets; unused for an object.
    std::size_t next;
    std::set<std::string> keys;
    std::string path;
  };

  // A report is four levels deep. Below eight the paths stop growing, so that a
  // document of nothing but brackets costs time in proportion to its length.
  static constexpr std::size_t kMaxDepth = 8;

  // A value starts: the path it has, counting it as the next entry of a list.
  std::string begin() {
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    // With eight objects or lists open, a further value of whatever kind gets its parent's path.
    // deep_ limits this to one issue for the document.
    if (frames_.size() >= kMaxDepth) {
      if (!deep_)
        out_.add(f.path, "nested more than " + std::to_string(kMaxDepth) + " levels deep");
      deep_ = true;
      return f.path;
    }
    // In the list "gpus" with next at 1, this gives "gpus[1]" and moves next to 2; a key repeated
    // in that entry is then reported as "gpus[1].name".
    if (f.list) return f.path + "[" + std::to_string(f.next++) + "]";
    return f.path.empty() ? key_ : f.path + "." + key_;
  }

  // A reference, because the parser takes its callback by value: issues have to reach the caller's
  // Checker, not a copy.
  Checker& out_;
  std::vector<Frame> frames_;
  // The latest key read. The event after a key is the start of its value, so begin() uses it
  // before a nested key can replace it.
  std::string key_;
  bool deep_ = false;
};

}  // namespace

// Expects valid UTF-8 and reads only lead bytes. A four-byte sequence is a character above U+FFFF,
// which UTF-16 writes as a surrogate pair: an "é" and an emoji of one code point make 1 + 2 = 3
// units.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

// The form is tested first, so num() below reads only digits at fixed places. The calendar is
// tested after it: 2023-02-29 has the right form but is no date. Second 60 and year 0000 are
// refused, as are fractions and offsets, which don't fit the form.
bool isTime(std::string_view t) {
  // 2024-06-01T19:34:56Z
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    // A "d" in the form stands for a digit; other characters have to match exactly, so a lowercase
    // "t" or "z" is refused.
    if (kForm[i] == 'd' ? !digit : t[i] != kForm[i]) return false;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (t[i] - '0');
    return n;
  };
  std::chrono::year_month_day date{std::chrono::year{num(0, 4)},
                                   std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                   std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  return num(0, 4) >= 1 && date.ok() && num(11, 2) < 24 && num(14, 2) < 60 && num(17, 2) < 60;
}

// Sets error to "invalid JSON" for a body that can't be parsed and to "invalid report" for one
// that breaks the tables or the rule on state. Without an error, the four texts are filled in.
ReportCheck checkReport(std::string_view body) {
  ReportCheck out;
  Checker checker;
  Json doc;
  try {
    doc = Json::parse(body, Duplicates(checker));
  } catch (const Json::parse_error& e) {
    out.error = "invalid JSON";
    std::string what = e.what();
    // The library's messages begin with a tag like "[json.exception.parse_error.101] "; this
    // leaves the part after it.
    if (auto at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    out.issues.push_back(std::move(what));
    return out;
  } catch (const std::exception& e) {
    // Reached by errors of other types, such as the out_of_range the library throws for a number
    // like 1e999.
    out.error = "invalid JSON";
    out.issues.push_back(e.what());
    return out;
  }
  if (!doc.is_object()) {
    checker.add("report", "should be an object, not " + kindOf(doc));
  } else {
    checker.object(doc, "", kReportShape);
    // The servers are read only while the agent runs; its last reports carry neither.
    auto state = doc.find("state");
    // A missing or wrongly typed state was already reported by the walk, so it is passed over
    // here.
    if (state != doc.end() && state->is_string() && *state != "running") {
      for (const char* server : {"ollama", "comfy"}) {
        auto s = doc.find(server);
        if (s != doc.end() && !s->is_null()) {
          checker.add(server, "should be null when the state is " + quoted(*state));
        }
      }
    }
  }
  if (!checker.clean()) {
    out.error = "invalid report";
    out.issues = std::move(checker).issues();
    return out;
  }
  // No issue means that these members exist and are strings. Otherwise [] would insert a null for
  // a missing one and get() would throw.
  out.state = doc["state"].get<std::string>();
  out.agentVersion = doc["agent"]["version"].get<std::string>();
  out.hostname = doc["host"]["hostname"].get<std::string>();
  out.sentAt = doc["sentAt"].get<std::string>();
  return out;
}

}  // namespace vintrel::devdash
