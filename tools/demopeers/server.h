// The demo's two local AI servers on loopback: one answering as Ollama, one as ComfyUI,
// both telling the same Scene at the time of each request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "tools/demopeers/scene.h"

namespace vintrel::demopeers {

// Where to listen: a loopback host and a port (0: any free one).
struct Listen {
  std::string host;
  int port = 0;
};

// "127.0.0.1:0", "[::1]:8080" or "localhost:11434"; any host that is not loopback is
// refused.
base::Result<Listen> parseListen(std::string_view text);

struct Ports {
  int ollama = 0;
  int comfy = 0;
};

class Peers {
 public:
  // `now` is the time the answers are made for; the system clock when empty.
  explicit Peers(Scene scene, std::function<Time()> now = {});
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Starts both servers; the ports they took, or why one could not listen (the other
  // one is stopped again then).
  [[nodiscard]] base::Result<Ports> start(const Listen& ollama, const Listen& comfy);
  // Stops both; safe to repeat.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vintrel::demopeers
