// The agent's endpoints: pairing and reports, each of which a scripted answer may
// replace or delay.
#include <chrono>

#include "internal/base/strings.h"
#include "tools/devdash/routes.h"

namespace vintrel::devdash {

namespace {

// Kept per thread, so requests handled at the same time on other threads don't see this one's
// mark. It stays until markScripted is called again on the same thread.
thread_local bool scriptedAnswer = false;

// Whether the request's body is declared as JSON ("application/json", parameters
// allowed), as the agent always declares it.
bool declaresJSON(const httplib::Request& req) {
  std::string header = req.get_header_value("Content-Type");
  // Without a semicolon, find gives npos and the whole header is taken. The view points into
  // header, which therefore has to be a named string. A missing header reads as empty and is
  // refused.
  std::string_view type = std::string_view(header).substr(0, header.find(';'));
  return base::equalFoldASCII(base::trimSpace(type), "application/json");
}

using Handle = Answer (*)(Dashboard&, const httplib::Request&);

// The handler keeps a reference to ctx, which must outlive the server. Handle is a plain function
// pointer, so the lambdas passed for it can't capture anything.
httplib::Server::Handler agentRoute(Context& ctx, Endpoint endpoint, Handle handle) {
  return [&ctx, endpoint, handle](const httplib::Request& req, httplib::Response& res) {
    // The script is asked before the content type is checked, so a scripted answer also goes to a
    // request that would otherwise get 415. An entry that only stalls falls through to the normal
    // handling afterwards.
    if (auto s = ctx.script.take(endpoint)) {
      if (s->stallSeconds > 0) {
        ctx.stopping.waitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(s->stallSeconds)));
      }
      // Asked after the stall, since the dashboard may have begun to stop during it.
      if (ctx.stopping.done()) {
        reply(res, 503, errorBody("the dashboard is stopping"));
        return;
      }
      if (s->answers) {
        markScripted(true);
        res.status = s->status;
        for (const auto& [name, value] : s->headers) res.set_header(name, value);
        res.set_content(s->body, s->contentType.empty() ? "text/plain" : s->contentType);
        return;
      }
    }
    if (!declaresJSON(req)) {
      reply(res, 415, errorBody("the body should be JSON, sent as application/json"));
      return;
    }
    Answer a = handle(ctx.dashboard, req);
    reply(res, a.status, std::move(a.body));
  };
}

}  // namespace

void markScripted(bool scripted) { scriptedAnswer = scripted; }
bool isScripted() { return scriptedAnswer; }

void reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void addAgentRoutes(httplib::Server& http, Context& ctx) {
  http.Post("/api/agents/pair",
            agentRoute(ctx, Endpoint::Pair,
                       [](Dashboard& d, const httplib::Request& req) { return d.pair(req.body); }));
  http.Post("/api/agents/report",
            agentRoute(ctx, Endpoint::Report, [](Dashboard& d, const httplib::Request& req) {
              return d.report(req.get_header_value("Authorization"), req.body);
            }));
}

}  // namespace vintrel::devdash
