/*
 * Serves the two halves of the demo over HTTP, each half on its own httplib server, port and
 * thread. Peers registers the routes when it is constructed, start binds and runs the Ollama side
 * and then the ComfyUI side, and stop ends both. The handlers keep references to the Scene and the
 * clock held in Peers::Impl, so both have to stay alive until the server threads are joined.
 * parseListen is where the loopback rule is enforced, before an address gets as far as start.
 */
#include "tools/demopeers/server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/quote.h"

namespace vintrel::demopeers {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

void addOllama(httplib::Server& http, const Scene& scene, const std::function<Time()>& now) {
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ollama is running", "text/plain; charset=utf-8");
  });
  http.Get("/api/version", [&scene](const httplib::Request&, httplib::Response& res) {
    res.set_content(scene.ollamaVersion(), kJSON);
  });
  // The clock is asked inside the handler, once per request, on a pool thread. Requests to either
  // server may call it at the same time, so a clock passed to Peers has to allow that.
  http.Get("/api/ps", [&scene, &now](const httplib::Request&, httplib::Response& res) {
    res.set_content(scene.ollamaPS(now()), kJSON);
  });
  http.Get("/api/tags", [&scene](const httplib::Request&, httplib::Response& res) {
    res.set_content(scene.ollamaTags(), kJSON);
  });
  // httplib calls this for every error status; only an unknown path gets this body.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found", "text/plain; charset=utf-8");
  });
}

void addComfy(httplib::Server& http, const Scene& scene, const std::function<Time()>& now) {
  http.Get("/system_stats", [&scene, &now](const httplib::Request&, httplib::Response& res) {
    res.set_content(scene.comfyStats(now()), kJSON);
  });
  http.Get("/queue", [&scene, &now](const httplib::Request&, httplib::Response& res) {
    res.set_content(scene.comfyQueue(now()), kJSON);
  });
  http.Get("/history", [&scene, &now](const httplib::Request& req, httplib::Response& res) {
    // ComfyUI answers the whole history without max_items; the demo's is kept short.
    std::size_t items = 64;
    // An absent parameter reads as an empty string and keeps the 64. So does text that is not
    // wholly a number or does not fit: max_items=5 gives 5, 200 is lowered to 64, and "5x" or "-1"
    // give 64.
    std::string asked = req.get_param_value("max_items");
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(asked.data(), asked.data() + asked.size(), n);
    if (!asked.empty() && ec == std::errc() && end == asked.data() + asked.size()) {
      items = std::min<std::size_t>(n, 64);
    }
    res.set_content(scene.comfyHistory(now(), items), kJSON);
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404: Not Found", "text/plain; charset=utf-8");
  });
}

// One server on its own thread.
struct Served {
  httplib::Server http;
  std::thread thread;

  Served() {
    // httplib owns the pool returned here and deletes it.
    http.new_task_queue = [] { return new httplib::ThreadPool(4); };
    // The agent keeps an idle connection for 30 s; closing ours after a second lets a
    // stop end at once.
    http.set_keep_alive_timeout(1);
  }

  // Binds on the caller's thread, so that a taken port comes back as an error and a free port's
  // number is known before the thread starts.
  base::Result<int> start(const Listen& where) {
    int port = where.port;
    if (port == 0) {
      port = http.bind_to_any_port(where.host);
    } else if (!http.bind_to_port(where.host, port)) {
      port = -1;
    }
    if (port <= 0) {
      return base::fail("couldn't listen on " + where.host + ":" + std::to_string(where.port));
    }
    thread = std::thread([this] { http.listen_after_bind(); });
    // Until it runs, a stop would be lost and the join would wait for ever.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
  }

  // Not joinable means never started or already joined, which makes a repeated stop do nothing.
  // The server has to be told to stop before the join, as its thread returns only then.
  void stop() {
    if (!thread.joinable()) return;
    http.stop();
    thread.join();
  }
};

}  // namespace

base::Result<Listen> parseListen(std::string_view text) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:8080" becomes "[::1]"
  // and "8080".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail("give the address to listen on as host:port, like 127.0.0.1:0");
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Listen out;
  // from_chars accepts a minus sign for an int, hence the test below 0, and stops quietly at the x
  // of "80x", hence the test of end.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return base::fail("the port should be a number from 0 to 65535, not " + base::quote(port));
  }
  // inet_pton reads numeric addresses only, so localhost is translated here and other names are
  // refused without a lookup.
  out.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  in_addr v4{};
  in6_addr v6{};
  bool loopback =
      (inet_pton(AF_INET, out.host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
      (inet_pton(AF_INET6, out.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (!loopback) {
    return base::fail("the demo's servers listen only on a loopback address, not " +
                      base::quote(host));
  }
  return out;
}

// The servers are declared last and so destroyed first, before the scene and clock their handlers
// refer to.
struct Peers::Impl {
  Scene scene;
  std::function<Time()> now;
  Served ollama;
  Served comfy;
};

Peers::Peers(Scene scene, std::function<Time()> now)
    : impl_(std::make_unique<Impl>(scene, std::move(now))) {
  if (!impl_->now) impl_->now = [] { return Clock::now(); };
  addOllama(impl_->ollama.http, impl_->scene, impl_->now);
  addComfy(impl_->comfy.http, impl_->scene, impl_->now);
}

Peers::~Peers() { stop(); }

base::Result<Ports> Peers::start(const Listen& ollama, const Listen& comfy) {
  Ports ports;
  auto o = impl_->ollama.start(ollama);
  if (!o) return base::fail(o.error());
  auto c = impl_->comfy.start(comfy);
  // A failed start leaves no thread behind, so only the Ollama server has to be stopped.
  if (!c) {
    impl_->ollama.stop();
    return base::fail(c.error());
  }
  ports.ollama = *o;
  ports.comfy = *c;
  return ports;
}

void Peers::stop() {
  impl_->ollama.stop();
  impl_->comfy.stop();
}

}  // namespace vintrel::demopeers
