// The dashboard's HTTP side: one listener on a loopback address that serves the agent's
// endpoints (/api/agents/...) and the control endpoint (/control/...), and that a page
// for people can be added to. Requests are served by a pool of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tools/devdash/dashboard.h"
#include "tools/devdash/gate.h"
#include "tools/devdash/script.h"

namespace vintrel::devdash {

// Where to listen: a loopback address and a port (0: any free one).
struct Listen {
  std::string host;
  int port = 0;
};

// "127.0.0.1:8080", "[::1]:0", "localhost:0". Any address that is not loopback is
// refused: the dashboard has no passwords and speaks plain HTTP.
[[nodiscard]] base::Result<Listen> parseListen(std::string_view text);

// One request to the agent's endpoints, as it was answered.
struct Exchange {
  Seconds at = 0;
  std::string method;
  std::string path;
  int status = 0;
  std::string userAgent;
  bool authorization = false;  // whether it carried an Authorization header
  std::size_t requestBytes = 0;
};

// The latest exchanges, for the control endpoint to show. Safe from several threads.
class Traffic {
 public:
  static constexpr std::size_t kKept = 200;
  void add(Exchange e);
  std::vector<Exchange> recent() const;
  std::int64_t total() const;

 private:
  mutable std::mutex mu_;
  std::deque<Exchange> kept_;
  std::int64_t total_ = 0;
};

class Server {
 public:
  // `log` gets one line per request to the agent's endpoints; it may be empty.
  Server(Dashboard& dashboard, std::function<void(std::string_view)> log = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // How slow, large and many requests may be; before start.
  void setLimits(const Limits& limits);

  // Binds and starts serving; the port it listens on.
  [[nodiscard]] base::Result<int> start(const Listen& where);
  // Ends stalls, stops listening and waits for the threads. Safe to repeat.
  void stop();

  Script& script();
  Traffic& traffic();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vintrel::devdash
