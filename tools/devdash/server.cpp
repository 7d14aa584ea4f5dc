#include "tools/devdash/server.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "internal/base/strings.h"
#include "internal/net/http_status.h"
#include "tools/devdash/gate.h"
#include "tools/devdash/page.h"
#include "tools/devdash/routes.h"

namespace vintrel::devdash {

base::Result<Listen> parseListen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail("give the address to listen on as host:port, like 127.0.0.1:0");
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Listen out;
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return base::fail("the port to listen on should be a number from 0 to 65535, not " +
                      base::quote(port));
  }
  out.port = n;
  std::string h(host);
  if (h == "localhost") h = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      return base::fail("devdash listens only on a loopback address, not " + base::quote(host));
    }
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
      return base::fail("devdash listens only on a loopback address, not " + base::quote(host));
    }
  } else {
    return base::fail(
        "devdash listens only on a loopback address such as 127.0.0.1 or [::1], "
        "not " +
        base::quote(host));
  }
  out.host = h;
  return out;
}

void Traffic::add(Exchange e) {
  Exchange dropped;
  std::lock_guard lock(mu_);
  ++total_;
  kept_.push_back(std::move(e));
  if (kept_.size() > kKept) {
    dropped = std::move(kept_.front());
    kept_.pop_front();
  }
}

std::vector<Exchange> Traffic::recent() const {
  std::lock_guard lock(mu_);
  return {kept_.begin(), kept_.end()};
}

std::int64_t Traffic::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

struct Server::Impl {
  Impl(Dashboard& d, std::function<void(std::string_view)> log)
      : dashboard(d), log(std::move(log)), ctx{d, script, traffic, base::StopSignal()} {}

  Dashboard& dashboard;
  std::function<void(std::string_view)> log;
  Script script;
  Traffic traffic;
  Context ctx;
  GatedServer http;
  std::thread listener;
  std::atomic<bool> listenerEnded{false};
  bool started = false;
};

Server::Server(Dashboard& dashboard, std::function<void(std::string_view)> log)
    : impl_(std::make_unique<Impl>(dashboard, std::move(log))) {
  auto& http = impl_->http;
  // Stalled answers hold a thread each; there are enough for a few at once (see Limits).
  http.set_payload_max_length(kMaxBody);
  // An idle connection is closed after a second: well before the agent's next report
  // (it waits at least 2 s), so a close never crosses a request on its way in, as it
  // could were the two about equal.
  http.set_keep_alive_timeout(1);
  http.set_keep_alive_max_count(1000);
  // The page and the control endpoint answer only requests that name a loopback host,
  // and change things only for this dashboard's own page (or for no page): another
  // site open in the same browser can neither read them nor press their buttons.
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    markScripted(false);
    bool forPeople =
        req.path == "/" || req.path.starts_with("/page") || req.path.starts_with("/control/");
    if (forPeople && !fromThisDashboard(req)) {
      reply(res, 403, errorBody("only this dashboard's own page on a loopback address may ask"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib's own refusals (no such path, a body over the limit) get a JSON body like
  // the dashboard's; a scripted answer keeps the body it was given.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (isScripted() || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string error = res.status == 413
                                ? "the body is more than " + std::to_string(kMaxBody) + " bytes"
                                : std::string(net::statusText(res.status));
        reply(res, res.status, errorBody(error));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Kept just before the answer is written, not after as httplib's logger is: a client
  // that has its answer may send its next request at once, and the list keeps their order.
  http.set_post_routing_handler([impl = impl_.get()](const httplib::Request& req,
                                                     httplib::Response& res) {
    markScripted(false);
    if (req.path.starts_with("/control/")) return;
    Exchange e;
    e.at = impl->dashboard.now();
    e.method = req.method;
    e.path = req.path;
    e.status = res.status;
    e.userAgent = req.get_header_value("User-Agent");
    e.authorization = req.has_header("Authorization");
    e.requestBytes = req.body.size();
    if (impl->log) {
      impl->log(e.method + " " + e.path + " " + std::to_string(e.status) + " (" +
                std::to_string(e.requestBytes) + " bytes, " + e.userAgent + ")");
    }
    impl->traffic.add(std::move(e));
  });
  addAgentRoutes(http, impl_->ctx);
  addControlRoutes(http, impl_->ctx);
  addReleaseRoutes(http, impl_->ctx);
  addPageRoutes(http, impl_->ctx);
}

Server::~Server() { stop(); }

base::Result<int> Server::start(const Listen& where) {
  if (impl_->started) return base::fail("the dashboard is serving already");
  if (impl_->ctx.stopping.done()) return base::fail("the dashboard was stopped");
  auto& http = impl_->http;
  int port = where.port;
  if (port == 0) {
    port = http.bind_to_any_port(where.host);
    if (port < 0) port = 0;
  } else if (!http.bind_to_port(where.host, port)) {
    port = 0;
  }
  if (port == 0) {
    return base::fail("couldn't listen on " + where.host + ":" + std::to_string(where.port));
  }
  impl_->started = true;
  http.startGate();
  impl_->listener = std::thread([&http, &ended = impl_->listenerEnded] {
    http.listen_after_bind();
    ended = true;
  });
  // stop() does nothing to a server that has not begun to listen yet: wait for it.
  while (!http.is_running() && !impl_->listenerEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void Server::stop() {
  impl_->ctx.stopping.cancel();
  if (!impl_->started) return;
  impl_->http.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->http.stopGate();
  impl_->started = false;
}

void Server::setLimits(const Limits& limits) { impl_->http.setLimits(limits); }

Script& Server::script() { return impl_->script; }
Traffic& Server::traffic() { return impl_->traffic; }

}  // namespace vintrel::devdash
