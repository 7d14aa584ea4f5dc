/*
 * Builds the JSON that the page polls, serves the page's files and tells which requests may be
 * answered. Each poll reads the list of PCs and adds to each its state, its newest report and its
 * load history, all judged against one reading of the clock for the states. An error from the
 * store ends the poll with a 500, so the page doesn't get a list with PCs left out.
 */
#include "tools/devdash/page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/report/time.h"
#include "tools/devdash/routes.h"

namespace vintrel::devdash {

namespace {

using Json = nlohmann::ordered_json;

// Gives null both for a missing time and for one that can't be written as a report time.
Json timeJson(std::optional<Seconds> s) {
  if (!s) return nullptr;
  auto text = report::Time(report::TimePoint{std::chrono::seconds(*s)});
  if (!text) return nullptr;
  return *text;
}

Json figure(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The host of a Host header or of an origin's authority, without its port or brackets.
std::string_view hostOf(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto end = authority.find(']');
    return end == std::string_view::npos ? authority : authority.substr(1, end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The name is compared as text and not looked up. After 127. only digits and dots may follow, so a
// domain name that merely begins that way is refused.
bool isLoopbackName(std::string_view host) {
  if (base::equalFoldASCII(host, "localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::int64_t agentPace(std::int64_t asked) {
  // Tested before the clamp, which would turn 0 into 2 instead of 5.
  if (asked <= 0) return 5;
  return std::clamp<std::int64_t>(asked, 2, 300);
}

// The result may point into pc.lastState, so it must not be used after pc is gone.
std::string_view pcState(const PC& pc, Seconds now) {
  if (!pc.lastReportAt || pc.lastState.empty()) return "not reported yet";
  // The limit follows the pace the agent keeps, not the one asked for: at 900 it is 3 * 300 = 900
  // s, not 2700.
  if (pc.lastState == "running" && now - *pc.lastReportAt > 3 * agentPace(pc.intervalSeconds)) {
    return "gone quiet";
  }
  return pc.lastState;
}

base::Result<std::string> pageData(Dashboard& dashboard) {
  Seconds now = dashboard.now();
  auto pcs = dashboard.pcs();
  if (!pcs) return std::unexpected(pcs.error());
  Json list = Json::array();
  for (const auto& pc : *pcs) {
    Json j = Json::object();
    j["id"] = pc.id;
    j["name"] = pc.name;
    j["hostname"] = pc.hostname;
    j["agentVersion"] = pc.agentVersion;
    j["intervalSeconds"] = pc.intervalSeconds;
    j["paused"] = pc.paused;
    j["pairedAt"] = timeJson(pc.pairedAt);
    j["lastReportAt"] = timeJson(pc.lastReportAt);
    j["state"] = pcState(pc, now);
    j["reports"] = pc.reports;
    auto latest = dashboard.reports(pc.id, 1);
    if (!latest) return std::unexpected(latest.error());
    // Stays null when there is no report or its body doesn't parse; one bad body doesn't fail the
    // poll.
    j["latest"] = nullptr;
    if (!latest->empty()) {
      Json doc = Json::parse(latest->front().body, nullptr, false);
      if (!doc.is_discarded()) j["latest"] = std::move(doc);
    }
    Json history = Json::array();
    for (const auto& s : dashboard.history(pc.id)) {
      // A missing figure is written as null, so the positions in the triple stay fixed.
      history.push_back(Json::array({s.at, figure(s.cpu), figure(s.gpu)}));
    }
    j["history"] = std::move(history);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["now"] = timeJson(now);
  out["nowSeconds"] = now;
  out["historySeconds"] = History::kSpan;
  out["pcs"] = std::move(list);
  // By default dump throws on invalid UTF-8, which a stored name could hold; here such bytes
  // become the replacement character.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void pageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

bool fromThisDashboard(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (!host.empty() && !isLoopbackName(hostOf(host))) return false;
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.has_header("Origin")) return true;  // not sent by a page
  std::string origin = req.get_header_value("Origin");
  // The port counts too: with a Host of localhost:8787, a page served from localhost:3000 is
  // refused.
  return origin == "http://" + host;
}

void addPageRoutes(httplib::Server& http, Context& ctx) {
  for (const auto& asset : webAssets()) {
    // The handler refers to the element in the span's storage, not to the loop's variable, so that
    // storage must last as long as the server.
    http.Get(std::string(asset.path), [&asset](const httplib::Request&, httplib::Response& res) {
      pageHeaders(res);
      res.status = 200;
      res.set_content(std::string(asset.body), std::string(asset.contentType));
    });
  }
  http.Get("/page/data", [&ctx](const httplib::Request&, httplib::Response& res) {
    pageHeaders(res);
    auto data = pageData(ctx.dashboard);
    if (!data) return reply(res, 500, errorBody(data.error().text()));
    reply(res, 200, std::move(*data));
  });
}

}  // namespace vintrel::devdash
