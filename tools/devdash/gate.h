// The dashboard's listener in front of httplib: a connection waits for a whole request
// head in one thread that watches them all, and only then takes one of the threads that
// answer requests. Heads that come too slowly or grow too large, and clients that open
// too many connections, are turned away there, before httplib reads a byte.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace vintrel::devdash {

struct Limits {
  // From a connection's start to the end of its request's head.
  std::chrono::milliseconds head{10000};
  // How long a kept-alive connection may wait for its next request to begin.
  std::chrono::milliseconds between{1000};
  // The most a request's head (request line and headers) may hold.
  std::size_t maxHead = 65536;
  // Open connections from one client address, waiting or being answered.
  int perClient = 128;
  // Threads that answer requests.
  int threads = 16;
};

class GatedServer : public httplib::Server {
 public:
  GatedServer();
  ~GatedServer() override;

  void setLimits(const Limits& limits);
  // Before listen_after_bind, and after the listener has ended; stopping closes the
  // connections still waiting and waits for the answers under way.
  void startGate();
  void stopGate();

  struct Conn;
  struct State;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<Conn> c);

  std::unique_ptr<State> st_;
};

}  // namespace vintrel::devdash
