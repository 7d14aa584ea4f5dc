/*
 * Carries out the dashboard's HTTP exchanges. Pair and the header's post template go through
 * exchange, which checks size and address, sends one POST and sorts the answer by status: 3xx
 * becomes a plain error, 200 hands its body back for post to decode, and the rest becomes an Error
 * detail. New builds a Client with settings this sorting relies on, since a followed redirect
 * would never show up as a 3xx.
 */
#include "internal/dashboard/client.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/net/http_status.h"

namespace vintrel::dashboard {

using base::fail;
using base::Result;

const base::Error Client::errNotDashboard(
    "that address answered, but not as the dashboard: is it the right one?");

namespace {

// The members of an error answer that the agent shows.
struct ErrorAnswer {
  std::string error;
  std::vector<std::string> issues;
  static void jsonFields(auto& self, auto&& field) {
    field("error", self.error);
    field("issues", self.issues);
  }
};

}  // namespace

std::string Error::text() const {
  std::string what = Message.empty() ? std::string(net::statusText(Status)) : Message;
  if (!Issues.empty()) what += " (" + base::join(Issues, "; ") + ")";
  return "the dashboard answered " + std::to_string(Status) + ": " + what;
}

base::Error Error::toError() const { return base::Error::withDetail(text(), *this); }

net::Settings httpSettings() {
  net::Settings s;
  s.total = std::chrono::seconds(10);
  s.proxy = net::Proxy::FromEnvironment;
  s.redirect = nullptr;  // the first answer is the result, whatever its status
  return s;
}

Client New(std::string_view base, std::string_view version) {
  Client c;
  // The paths start with "/", so a slash kept here would be doubled.
  c.Base = std::string(base::trimRight(base, "/"));
  c.HTTP = std::make_shared<const net::Client>(httpSettings());
  c.UserAgent = "vintrel-agent/" + std::string(version);
  return c;
}

Result<std::string> Client::exchange(const base::StopSignal& stop, std::string_view path,
                                     std::string_view token, std::string body) const {
  // Checked before anything is sent; exactly 65536 bytes still pass.
  if (body.size() > kMaxBody) {
    return fail("the report is " + std::to_string(body.size()) +
                " bytes, more than the dashboard takes");
  }
  net::Request req;
  req.method = "POST";
  req.url = Base + std::string(path);
  if (auto u = base::parseURL(req.url); !u) return fail(u.error());
  req.body = std::move(body);
  req.set("Content-Type", "application/json");
  req.set("Accept", "application/json");
  req.set("User-Agent", UserAgent);
  // Pair passes an empty token, as it has none yet, and so sends no Authorization header.
  if (!token.empty()) req.set("Authorization", "Bearer " + std::string(token));

  auto answer = HTTP->send(stop, std::move(req), kMaxBody);
  if (!answer) return fail(answer.error());

  if (answer->status >= 300 && answer->status <= 399) {
    return fail("the dashboard sent the agent to " +
                base::redactURL(answer->header("Location").value_or("")) +
                ": pair it with that address instead");
  }
  if (answer->status == 200) {
    // A dashboard's answer is small; one cut off at the limit is not read as one, even
    // when the part that was read happens to be JSON.
    if (answer->truncated) return fail(errNotDashboard);
    return std::move(answer->body);
  }

  Error refusal;
  refusal.Status = answer->status;
  ErrorAnswer parsed;
  // A body that doesn't decode, such as a proxy's HTML page with a 502, leaves Message empty, and
  // text() falls back to the status's own wording.
  if (base::json::decode(answer->body, parsed)) {
    refusal.Message = std::move(parsed.error);
    refusal.Issues = std::move(parsed.issues);
  }
  return fail(refusal.toError());
}

Result<PairResponse> Client::Pair(const base::StopSignal& stop, std::string_view code,
                                  std::string_view hostname, std::string_view version) const {
  // The order is PairRequest's, not this method's parameters': all three are strings, so a swap
  // would still compile.
  PairRequest req{std::string(version), std::string(code), std::string(hostname)};
  PairResponse resp;
  if (auto r = post(stop, kPairPath, "", req, resp); !r) return fail(r.error());
  // An empty token can decode well, but post would then send reports without authorization.
  if (resp.token.empty()) return fail("the dashboard didn't send a token");
  return resp;
}

}  // namespace vintrel::dashboard
