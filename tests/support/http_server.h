// A scripted HTTP/1.1 server on 127.0.0.1 (or ::1) for tests: it plays the dashboard, Ollama,
// ComfyUI or a release server. Each connection runs on its own thread; a handler sees
// each parsed request and answers through the connection however the test needs:
// whole answers, raw bytes, a stall, a slow trickle, a close in the middle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/socket.h"

namespace vintrel::test {

using Duration = std::chrono::steady_clock::duration;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;   // as sent: "/api/agents/report?x=1"
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in order, names as sent
  std::string body;
  int connection = 0;  // which connection (1, 2, ...) brought it
  int index = 0;       // its place on that connection (1 for the first)

  // The first value of a header (names compared without regard to case), or absent.
  std::optional<std::string> header(std::string_view name) const;
  // How many times the header appears.
  int count(std::string_view name) const;
};

class HTTPServer;

// One accepted connection, as a handler sees it. Every sending call returns false once
// the peer has gone or the server is stopping; the handler should then return.
class Connection {
 public:
  // A whole answer. Content-Length is added unless `headers` has it or
  // Transfer-Encoding; the reason defaults to the standard phrase of the status.
  bool respond(int status, std::string_view body = {}, HeaderList headers = {});
  bool respondWithReason(int status, std::string_view reason, std::string_view body,
                         HeaderList headers = {});
  // Exactly these bytes.
  bool send(std::string_view raw);
  // Sends `data` in pieces of `chunk` bytes with a pause before each piece.
  bool trickle(std::string_view data, std::size_t chunk, Duration pause);
  // Sleeps unless the server stops or the peer goes first; false in those cases.
  bool sleep(Duration d);
  // Says nothing until the server stops or the peer closes the connection.
  void stall();
  // Closes the connection now (with a reset when `reset` is set); the server reads no
  // further requests from it.
  void close(bool reset = false);

  bool closed() const { return closed_; }
  int number() const { return number_; }

 private:
  friend class HTTPServer;
  Connection(HTTPServer& server, net::Socket s, int number)
      : server_(server), socket_(s), number_(number) {}
  // Reads one request; false when the connection ended first.
  bool read(ReceivedRequest& out);
  bool fill();  // reads more bytes into buffer_

  HTTPServer& server_;
  net::Socket socket_;
  int number_;
  bool closed_ = false;
  bool keepAlive_ = true;
  bool head_ = false;  // the request being answered is a HEAD: no body goes out
  std::string buffer_;
};

// Which loopback address a server listens on.
enum class Loopback { IPv4, IPv6 };

class HTTPServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  // Starts listening at once on 127.0.0.1; fails the test (and leaves port() 0) when it
  // cannot.
  explicit HTTPServer(Handler handler);
  // Starts listening on ::1 or 127.0.0.1. On ::1 a machine without IPv6 loopback is no
  // failure: listening() then says so, and the test should skip.
  HTTPServer(Handler handler, Loopback at);
  // Starts listening on 127.0.0.1:port, for peers that must be found on a well-known port.
  // A port that is taken is no failure: listening() then says so.
  HTTPServer(Handler handler, int port);
  // Stops the server: stalls and trickles end, every connection is closed and every
  // thread joined.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int port() const { return port_; }
  bool listening() const { return port_ != 0; }
  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by `path`.
  std::string url(std::string_view path = "") const;

  // The requests received so far, in the order their reading finished.
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far.
  int connections() const { return accepted_; }
  // Bytes sent on every new connection at once, which is then closed without reading a
  // request: a server that doesn't speak the client's protocol (a plain HTTP server to
  // a TLS client).
  void setGreeting(std::string raw);
  // Whether requests are kept for requests() (on by default); timed programs that
  // send thousands turn it off so the server's memory stays flat.
  void setRecording(bool on);
  // Waits (at most `timeout`) until `n` requests have arrived; true when they have.
  bool waitForRequests(std::size_t n, Duration timeout) const;

  void stop();
  bool stopping() const { return stopping_; }

 private:
  friend class Connection;
  void acceptLoop();
  void serve(net::Socket s, int number);
  // Sleeps until `until` or until the server stops; false when it stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point until);

  Handler handler_;
  Loopback at_ = Loopback::IPv4;
  net::Socket listener_ = net::kInvalid;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  bool recording_ = true;
  std::string greeting_;
  std::size_t received_ = 0;
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that is held but not listened on, so connections to it are
// refused for as long as this object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path = "") const;

 private:
  net::Socket socket_ = net::kInvalid;
  int port_ = 0;
};

// A listener whose queue of connections is full and never accepted, so a new
// connection to it stays in the middle of connecting until the client gives up.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  // Whether the queue really is full (it should be on every system seen so far).
  bool ready() const { return ready_; }

 private:
  net::Socket listener_ = net::kInvalid;
  std::vector<net::Socket> fillers_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace vintrel::test
