// The groups of routes of the dashboard's listener, each in its own file: the agent's
// endpoints, the control endpoint, the local releases and the page for people.
#pragma once

#include <httplib.h>

#include "internal/base/stop.h"
#include "tools/devdash/dashboard.h"
#include "tools/devdash/script.h"
#include "tools/devdash/server.h"

namespace vintrel::devdash {

struct Context {
  Dashboard& dashboard;
  Script& script;
  Traffic& traffic;
  base::StopSignal stopping;  // ends when the server stops
};

// The most a request body may hold; the agent sends no more.
inline constexpr std::size_t kMaxBody = 65536;

// Whether this thread's current answer was scripted, so that the error handler leaves
// its body as the script gave it.
void markScripted(bool scripted);
bool isScripted();

void addAgentRoutes(httplib::Server& http, Context& ctx);
void addControlRoutes(httplib::Server& http, Context& ctx);
void addReleaseRoutes(httplib::Server& http, Context& ctx);
void addPageRoutes(httplib::Server& http, Context& ctx);

// A JSON answer.
void reply(httplib::Response& res, int status, std::string body);

}  // namespace vintrel::devdash
