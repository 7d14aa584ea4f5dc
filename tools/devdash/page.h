// The page for people: the HTML, style and script served from the program itself, and
// the JSON it polls (every PC with its state, its latest report and its load over the
// last hour). Its buttons use the control endpoint.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <httplib.h>

#include "tools/devdash/dashboard.h"

namespace vintrel::devdash {

// How long the agent waits between reports when the dashboard asks for `asked`
// seconds: at least 2, at most 300, and 5 when asked for 0 or less.
std::int64_t agentPace(std::int64_t asked);

// What the page shows as a PC's state: its latest report's state ("running",
// "sleeping", "stopping"), "gone quiet" once a running PC has sent nothing for more
// than three of its intervals, or "not reported yet".
std::string_view pcState(const PC& pc, Seconds now);

// The page's data: {now, nowSeconds, historySeconds, pcs: [{..., state, latest,
// history: [[at, cpu, gpu], ...]}]}.
[[nodiscard]] base::Result<std::string> pageData(Dashboard& dashboard);

// One file of the page, compiled into the program.
struct WebAsset {
  std::string_view path;  // "/" for the page itself
  std::string_view contentType;
  std::string_view body;
};
std::span<const WebAsset> webAssets();

// The headers every answer of the page carries: no script but its own, no framing,
// no guessing of types, no caching.
void pageHeaders(httplib::Response& res);

// Whether a request for the page or the control endpoint may be answered: it names a
// loopback host (a page elsewhere that rebinds its name to 127.0.0.1 names its own),
// and a change it asks for comes from this dashboard's page, or from no page at all.
bool fromThisDashboard(const httplib::Request& req);

}  // namespace vintrel::devdash
