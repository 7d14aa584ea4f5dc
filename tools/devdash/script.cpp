/*
 * Turns JSON text into scripted answers and queues them until requests use them up. Each entry
 * passes one checker that refuses unknown keys and wrong types, and a list is returned only when
 * all its entries are good. The queue is a deque behind a mutex: new entries go to the back, and a
 * request takes the first one from the front that fits its endpoint. What is still waiting can be
 * copied out and rendered as JSON again.
 */
#include "tools/devdash/script.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "tools/devdash/dashboard.h"

namespace vintrel::devdash {

namespace {

using Json = nlohmann::ordered_json;

// Bytes no JSON reader takes, and not valid UTF-8 either.
constexpr std::string_view kGarbage = "<html>\xff\xfe not a dashboard \x01\x02";

// Keys are handled in the order they were written, since `Json` is the ordered kind: of "json",
// "body" and "garbage", the last one sets the body. `status` stays empty until a key sets it,
// which is how the defaults below tell a status that was given from one that wasn't.
base::Result<Scripted> fromJson(const Json& j) {
  if (!j.is_object()) return base::fail("a scripted answer should be an object");
  Scripted s;
  bool hasError = false;
  Json issues = Json::array();
  std::string error;
  std::optional<int> status;
  for (const auto& [key, v] : j.items()) {
    auto bad = [&](std::string_view what) {
      return base::fail("\"" + key + "\" should be " + std::string(what));
    };
    if (key == "endpoint") {
      if (v == "any") {
        s.endpoint = Endpoint::Any;
      } else if (v == "pair") {
        s.endpoint = Endpoint::Pair;
      } else if (v == "report") {
        s.endpoint = Endpoint::Report;
      } else {
        return bad("\"any\", \"pair\" or \"report\"");
      }
    } else if (key == "times") {
      // An unsigned number too big for int64 comes out negative here, so the lower bound refuses
      // it as well.
      if (!v.is_number_integer() || v.get<std::int64_t>() < 1) return bad("a whole number from 1");
      s.times = v.get<std::int64_t>();
    } else if (key == "stallSeconds") {
      // The negated comparison refuses a NaN too, which a plain `< 0` would let through.
      if (!v.is_number() || !(v.get<double>() >= 0) || v.get<double>() > 3600) {
        return bad("a number of seconds from 0 to 3600");
      }
      s.stallSeconds = v.get<double>();
    } else if (key == "status") {
      // Compared as int64 before it is narrowed: 4294967496 read straight into a 32-bit int could
      // pass for 200.
      if (!v.is_number_integer() || v.get<std::int64_t>() < 100 || v.get<std::int64_t>() > 999) {
        return bad("an HTTP status from 100 to 999");
      }
      status = v.get<int>();
      s.answers = true;
    } else if (key == "error") {
      if (!v.is_string()) return bad("text");
      error = v.get<std::string>();
      hasError = true;
      s.answers = true;
    } else if (key == "issues") {
      if (!v.is_array()) return bad("a list of texts");
      for (const auto& i : v) {
        if (!i.is_string()) return bad("a list of texts");
      }
      issues = v;
      hasError = true;
      s.answers = true;
    } else if (key == "json") {
      s.body = v.dump();
      // A default type fills only an empty one, so an explicit "contentType" wins whether it comes
      // before or after.
      if (s.contentType.empty()) s.contentType = "application/json";
      s.answers = true;
    } else if (key == "body") {
      if (!v.is_string()) return bad("text");
      s.body = v.get<std::string>();
      if (s.contentType.empty()) s.contentType = "text/plain";
      s.answers = true;
    } else if (key == "contentType") {
      if (!v.is_string()) return bad("text");
      s.contentType = v.get<std::string>();
    } else if (key == "garbage") {
      if (!v.is_boolean()) return bad("true or false");
      if (v.get<bool>()) {
        s.body = std::string(kGarbage);
        if (s.contentType.empty()) s.contentType = "application/json";  // and it is not
        s.answers = true;
      }
    } else if (key == "redirect") {
      if (!v.is_string()) return bad("text");
      s.headers.emplace_back("Location", v.get<std::string>());
      // Either order works: a 307 read earlier is kept, and one read later overwrites this 302.
      if (!status) status = 302;
      s.answers = true;
    } else if (key == "headers") {
      if (!v.is_object()) return bad("an object of texts");
      for (const auto& [name, value] : v.items()) {
        if (!value.is_string()) return bad("an object of texts");
        s.headers.emplace_back(name, value.get<std::string>());
      }
    } else {
      return base::fail("a scripted answer has no \"" + key + "\"");
    }
  }
  // Done after the loop because "error" and "issues" share one body; it replaces any body and
  // content type set above. {"error": "slow down"} alone gives 400, with "status": 429 it gives
  // 429.
  if (hasError) {
    // The conversion throws on anything but texts, which is why the loop checked each issue.
    std::vector<std::string> list = issues.get<std::vector<std::string>>();
    s.body = errorBody(error, list);
    s.contentType = "application/json";
    if (!status) status = 400;
  }
  if (s.answers) s.status = status.value_or(200);
  return s;
}

}  // namespace

base::Result<Scripted> parseScripted(std::string_view json) {
  Json j;
  try {
    j = Json::parse(json);
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid JSON: ") + e.what());
  }
  return fromJson(j);
}

base::Result<std::vector<Scripted>> parseScript(std::string_view json) {
  Json j;
  try {
    j = Json::parse(json);
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid JSON: ") + e.what());
  }
  std::vector<Scripted> out;
  if (!j.is_array()) {
    auto s = fromJson(j);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return out;
  }
  for (const auto& e : j) {
    // The first bad entry ends the reading with its error, so a caller never gets half a list. An
    // empty list is valid and gives no entries.
    auto s = fromJson(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::string describe(const Scripted& s) {
  Json j = Json::object();
  j["endpoint"] = s.endpoint == Endpoint::Pair     ? "pair"
                  : s.endpoint == Endpoint::Report ? "report"
                                                   : "any";
  j["times"] = s.times;
  j["stallSeconds"] = s.stallSeconds;
  if (s.answers) {
    j["status"] = s.status;
    j["contentType"] = s.contentType;
    j["body"] = s.body;
    Json h = Json::object();
    for (const auto& [name, value] : s.headers) h[name] = value;
    j["headers"] = h;
  }
  // A body may be garbage on purpose: bytes that are not UTF-8 are shown as U+FFFD.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Script::add(std::vector<Scripted> entries) {
  std::lock_guard lock(mu_);
  for (auto& e : entries) entries_.push_back(std::move(e));
}

// Entries for the other endpoint are passed over and keep their place, so a waiting report entry
// doesn't hold up a pair request.
std::optional<Scripted> Script::take(Endpoint e) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->endpoint != Endpoint::Any && it->endpoint != e) continue;
    // An entry with `times` 3 is copied out twice, leaving 2 and then 1; the third take reaches 0
    // and removes it.
    if (--it->times > 0) {
      Scripted s = *it;
      s.times = 1;
      return s;
    }
    // Moved out, so that nothing is freed while the lock is held.
    std::optional<Scripted> s(std::move(*it));
    // The count has just dropped to 0; the caller gets 1, as from the copies above.
    s->times = 1;
    entries_.erase(it);
    return s;
  }
  return std::nullopt;
}

void Script::clear() {
  // Declared outside the locked block, so the old entries are freed after the lock is released.
  std::deque<Scripted> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(entries_);
  }
}

std::vector<Scripted> Script::pending() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace vintrel::devdash
