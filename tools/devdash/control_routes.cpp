// The control endpoint: what a developer or an end-to-end test tells the dashboard to
// do (make pairing codes, change a PC's interval, pause it, revoke tokens, script the
// next answers) and reads back (the PCs, their reports, the latest exchanges).
#include <nlohmann/json.hpp>

#include "internal/report/time.h"
#include "tools/devdash/routes.h"

namespace vintrel::devdash {

namespace {

using Json = nlohmann::ordered_json;

// A missing time and a time that report::Time can't write both become JSON null, so callers assign
// the result without a check and the member stays in the answer.
Json timeJson(std::optional<Seconds> s) {
  if (!s) return nullptr;
  auto text = report::Time(report::TimePoint{std::chrono::seconds(*s)});
  if (!text) return nullptr;
  return *text;
}

// The one form of a PC in the control answers: the state, the list and the single PC all use it.
// Json is ordered, so the members come out in the order set here.
Json pcJson(const PC& pc) {
  Json j = Json::object();
  j["id"] = pc.id;
  j["name"] = pc.name;
  j["hostname"] = pc.hostname;
  j["agentVersion"] = pc.agentVersion;
  j["intervalSeconds"] = pc.intervalSeconds;
  j["paused"] = pc.paused;
  j["pairedAt"] = timeJson(pc.pairedAt);
  j["lastReportAt"] = timeJson(pc.lastReportAt);
  j["lastState"] = pc.lastState;
  j["reports"] = pc.reports;
  return j;
}

// The body is kept as text. Parsing it puts the report into the answer as an object rather than a
// quoted string, and the ordered type keeps the members as the agent wrote them.
Json reportJson(const StoredReport& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["receivedAt"] = timeJson(r.receivedAt);
  try {
    j["report"] = Json::parse(r.body);
  } catch (const std::exception&) {
    j["report"] = r.body;  // kept only after it parsed; shown as text should it not
  }
  return j;
}

// With its default handler dump() throws on text that is not UTF-8. The replace handler writes a
// replacement character instead, so an odd name can't turn an answer into an exception.
void send(httplib::Response& res, int status, const Json& j) {
  reply(res, status, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void refuse(httplib::Response& res, int status, std::string_view error) {
  reply(res, status, errorBody(error));
}

// The request's JSON object (an empty body is an empty object), or a 400 answer.
std::optional<Json> bodyOf(const httplib::Request& req, httplib::Response& res) {
  // Json::parse would throw on an empty text. Taking it as {} lets a POST to /control/codes with
  // no body make a code with every default.
  if (req.body.empty()) return Json::object();
  try {
    Json j = Json::parse(req.body);
    // Valid JSON of another kind, such as [] or 3, leaves the try block and gets the second 400
    // below.
    if (j.is_object()) return j;
  } catch (const std::exception& e) {
    refuse(res, 400, std::string("invalid JSON: ") + e.what());
    return std::nullopt;
  }
  refuse(res, 400, "the body should be a JSON object");
  return std::nullopt;
}

// The routes match only digits here, so stoll fails just for a number too large, such as
// 99999999999999999999. The -1 is then looked up like any other id.
std::int64_t idOf(const httplib::Request& req) {
  try {
    return std::stoll(req.matches[1].str());
  } catch (const std::exception&) {
    return -1;
  }
}

// Reads an optional member of a type; false (and a 400 answer) when it has another.
template <class T>
bool member(const Json& j, const char* name, std::optional<T>& out, httplib::Response& res) {
  auto it = j.find(name);
  // An explicit null counts as absent: the caller's optional stays as it was and no answer is
  // written.
  if (it == j.end() || it->is_null()) return true;
  bool fits;
  // bool has to be tested first, because std::is_integral is true for it as well and a JSON true
  // would then be refused as not a number.
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_integral_v<T>) {
    // A number with a fraction part is refused even when it is whole: 30 fits, 30.0 does not.
    fits = it->is_number_integer();
  } else {
    fits = it->is_string();
  }
  if (!fits) {
    refuse(res, 400, std::string("\"") + name + "\" has the wrong type");
    return false;
  }
  out = it->get<T>();
  return true;
}

// Answers the request for a PC that may not exist; true when it does.
bool findPC(Context& ctx, std::int64_t id, httplib::Response& res, PC& out) {
  // The result has two layers: an error means the store failed (500), an empty optional means that
  // there is no such PC (404). Only past both may **pc be read.
  auto pc = ctx.dashboard.pc(id);
  if (!pc) {
    refuse(res, 500, pc.error().text());
    return false;
  }
  if (!*pc) {
    refuse(res, 404, "there is no PC " + std::to_string(id));
    return false;
  }
  out = **pc;
  return true;
}

// When ok comes back false the 500 is already in res, and the returned object, which has no
// tokens, must not be sent. A token is shown by its id, state and creation time only.
Json pcWithTokens(Context& ctx, const PC& pc, httplib::Response& res, bool& ok) {
  Json j = pcJson(pc);
  auto tokens = ctx.dashboard.tokens(pc.id);
  if (!tokens) {
    refuse(res, 500, tokens.error().text());
    ok = false;
    return j;
  }
  Json list = Json::array();
  for (const auto& t : *tokens) {
    Json tj = Json::object();
    tj["id"] = t.id;
    tj["revoked"] = t.revoked;
    tj["createdAt"] = timeJson(t.createdAt);
    list.push_back(std::move(tj));
  }
  j["tokens"] = std::move(list);
  ok = true;
  return j;
}

}  // namespace

// The handlers keep a reference to ctx, so it must outlive the server's last request. A route's
// pattern has to match the whole path, which is why /control/pcs/(\d+) does not also take
// /control/pcs/3/report.
void addControlRoutes(httplib::Server& http, Context& ctx) {
  // Everything at a glance.
  http.Get("/control/state", [&ctx](const httplib::Request&, httplib::Response& res) {
    auto pcs = ctx.dashboard.pcs();
    if (!pcs) return refuse(res, 500, pcs.error().text());
    auto codes = ctx.dashboard.codes();
    if (!codes) return refuse(res, 500, codes.error().text());
    Json j = Json::object();
    Json list = Json::array();
    for (const auto& pc : *pcs) list.push_back(pcJson(pc));
    j["pcs"] = std::move(list);
    j["codes"] = *codes;
    j["scripted"] = ctx.script.pending().size();
    j["requests"] = ctx.traffic.total();
    send(res, 200, j);
  });

  http.Post("/control/codes", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyOf(req, res);
    if (!body) return;
    CodeRequest cr;
    std::optional<std::int64_t> valid;
    // The chain stops at the first member of a wrong type, so only one refusal is written to res.
    if (!member(*body, "code", cr.code, res) || !member(*body, "pc", cr.pc, res) ||
        !member(*body, "name", cr.name, res) ||
        !member(*body, "intervalSeconds", cr.intervalSeconds, res) ||
        !member(*body, "validSeconds", valid, res)) {
      return;
    }
    // member() needs an optional of exactly the type it checks, so the seconds are read as a
    // std::int64_t and handed over here.
    cr.validSeconds = valid;
    auto code = ctx.dashboard.newCode(cr);
    if (!code) return refuse(res, 400, code.error().text());
    Json j = Json::object();
    // The store is given only the digest of the code, so this answer is where the caller has to
    // pick up the text.
    j["code"] = code->code;
    j["expiresAt"] = timeJson(code->expiresAt);
    send(res, 200, j);
  });

  http.Get("/control/pcs", [&ctx](const httplib::Request&, httplib::Response& res) {
    auto pcs = ctx.dashboard.pcs();
    if (!pcs) return refuse(res, 500, pcs.error().text());
    Json list = Json::array();
    for (const auto& pc : *pcs) list.push_back(pcJson(pc));
    send(res, 200, list);
  });

  http.Get(R"(/control/pcs/(\d+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    PC pc;
    if (!findPC(ctx, idOf(req), res, pc)) return;
    bool ok = false;
    Json j = pcWithTokens(ctx, pc, res, ok);
    if (ok) send(res, 200, j);
  });

  // {"intervalSeconds": 30, "paused": true}: either or both.
  http.Post(R"(/control/pcs/(\d+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyOf(req, res);
    if (!body) return;
    std::optional<std::int64_t> interval;
    std::optional<bool> paused;
    // Both members are checked before anything is changed, so {"intervalSeconds": 30, "paused":
    // "yes"} is refused without touching the interval.
    if (!member(*body, "intervalSeconds", interval, res) || !member(*body, "paused", paused, res)) {
      return;
    }
    PC pc;
    if (!findPC(ctx, idOf(req), res, pc)) return;
    if (interval) {
      // Only an error ends the request here. A false inside r, for a PC that is gone by now, is
      // left to the second findPC, which answers 404.
      if (auto r = ctx.dashboard.setInterval(pc.id, *interval); !r) {
        return refuse(res, 500, r.error().text());
      }
    }
    if (paused) {
      if (auto r = ctx.dashboard.setPaused(pc.id, *paused); !r) {
        return refuse(res, 500, r.error().text());
      }
    }
    // The PC is read again so that the answer shows what the store now holds, not what was asked
    // for.
    if (!findPC(ctx, pc.id, res, pc)) return;
    send(res, 200, pcJson(pc));
  });

  // The latest report, as it arrived.
  http.Get(R"(/control/pcs/(\d+)/report)",
           [&ctx](const httplib::Request& req, httplib::Response& res) {
             PC pc;
             if (!findPC(ctx, idOf(req), res, pc)) return;
             auto reports = ctx.dashboard.reports(pc.id, 1);
             if (!reports) return refuse(res, 500, reports.error().text());
             if (reports->empty()) return refuse(res, 404, pc.name + " has sent no report yet");
             send(res, 200, reportJson(reports->front()));
           });

  // The reports kept, newest first; ?limit=N for fewer.
  http.Get(R"(/control/pcs/(\d+)/reports)",
           [&ctx](const httplib::Request& req, httplib::Response& res) {
             PC pc;
             if (!findPC(ctx, idOf(req), res, pc)) return;
             std::size_t limit = ctx.dashboard.options().keepReports;
             if (req.has_param("limit")) {
               try {
                 // stoul throws for a text such as "many" and for a number too large, and both
                 // become a 400.
                 limit = std::stoul(req.get_param_value("limit"));
               } catch (const std::exception&) {
                 return refuse(res, 400, "limit should be a whole number");
               }
             }
             auto reports = ctx.dashboard.reports(pc.id, limit);
             if (!reports) return refuse(res, 500, reports.error().text());
             Json list = Json::array();
             for (const auto& r : *reports) list.push_back(reportJson(r));
             send(res, 200, list);
           });

  // {"token": "<the token, or its id>"} or {"pc": 3} for all of a PC's tokens.
  http.Post("/control/revoke", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyOf(req, res);
    if (!body) return;
    std::optional<std::string> token;
    std::optional<std::int64_t> pc;
    if (!member(*body, "token", token, res) || !member(*body, "pc", pc, res)) return;
    // Equal means both given or neither: {} compares false with false, and both members compare
    // true with true. Either way the request is ambiguous.
    if (token.has_value() == pc.has_value()) {
      return refuse(res, 400, "give either \"token\" or \"pc\"");
    }
    // Revoking nothing is no error: a token that was revoked before gives 200 with a count of 0.
    base::Result<std::int64_t> n =
        token ? ctx.dashboard.revokeToken(*token) : ctx.dashboard.revokeTokens(*pc);
    if (!n) return refuse(res, 500, n.error().text());
    Json j = Json::object();
    j["revoked"] = *n;
    send(res, 200, j);
  });

  // One scripted answer or a list of them (script.h), added after those waiting.
  http.Post("/control/answers", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // The raw body is passed on, since bodyOf would refuse a list. Parsing ends before add() is
    // called, so a script with a bad entry adds none of its entries.
    auto entries = parseScript(req.body);
    if (!entries) return refuse(res, 400, entries.error().text());
    ctx.script.add(std::move(*entries));
    Json j = Json::object();
    j["scripted"] = ctx.script.pending().size();
    send(res, 200, j);
  });
  http.Get("/control/answers", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::string out = "[";
    for (const auto& s : ctx.script.pending()) {
      // The text starts as "[", of size 1, so the first entry gets no comma before it. describe()
      // has to give valid JSON, because its text goes in unchanged.
      if (out.size() > 1) out += ',';
      out += describe(s);
    }
    reply(res, 200, out + "]");
  });
  http.Delete("/control/answers", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.script.clear();
    reply(res, 200, R"({"scripted":0})");
  });

  // The latest exchanges with the agent's endpoints, oldest first.
  http.Get("/control/requests", [&ctx](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& e : ctx.traffic.recent()) {
      Json j = Json::object();
      j["at"] = timeJson(e.at);
      j["method"] = e.method;
      j["path"] = e.path;
      j["status"] = e.status;
      j["userAgent"] = e.userAgent;
      j["authorization"] = e.authorization;
      j["requestBytes"] = e.requestBytes;
      list.push_back(std::move(j));
    }
    Json j = Json::object();
    j["total"] = ctx.traffic.total();
    j["requests"] = std::move(list);
    send(res, 200, j);
  });
}

}  // namespace vintrel::devdash
