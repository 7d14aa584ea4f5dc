// The dashboard's listener against clients that hold connections: heads sent a byte at
// a time, connections that send nothing, heads without end and clients that open many
// connections. Each client connects from an address of its own in 127.0.0.0/8.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/http.h"
#include "tools/devdash/dashboard.h"
#include "tools/devdash/server.h"
#include "tools/devdash/store.h"

namespace vintrel::devdash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A non-blocking connection to 127.0.0.1:port from `source`, or -1.
int connectFrom(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends what it can of `text` within `limit`: the bytes sent.
std::size_t sendFor(int fd, std::string_view text, std::chrono::milliseconds limit) {
  std::size_t sent = 0;
  auto end = Clock::now() + limit;
  while (sent < text.size() && Clock::now() < end) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    auto n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// What the peer sends until it closes, reading for at most `limit`; `closed` tells
// whether it did close (or reset) in that time.
std::string readToEnd(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string out;
  closed = false;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string address(int a, int b) {
  return "127.0." + std::to_string(a) + "." + std::to_string(b);
}

class DevdashGate : public ::testing::Test {
 protected:
  void start(const Limits& limits) {
    std::string tmpl = (fs::temp_directory_path() / "devdash-gate-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto store = Store::open((dir_ / "devdash.db").string());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    dashboard_ = std::make_unique<Dashboard>(std::move(*store), Options{});
    server_ = std::make_unique<Server>(*dashboard_);
    server_->setLimits(limits);
    auto port = server_->start({"127.0.0.1", 0});
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    server_.reset();
    dashboard_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  int open(const std::string& source) {
    int fd = connectFrom(source, port_);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  // A request of a client that is not in the crowd, with a limit of its own.
  base::Result<net::Response> ordinary() {
    net::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/control/state";
    net::Client http{net::Settings{.proxy = net::Proxy::None}};
    return http.send(base::StopSignal().withTimeout(3s), std::move(req), 1 << 20);
  }

  std::string head(std::size_t size) {
    std::string text = "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port_) + "\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    text.append(size - text.size() - end.size(), 'a');
    return text + end;
  }

  fs::path dir_;
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::vector<int> open_;
};

TEST_F(DevdashGate, SlowHeadsHoldNoThread) {
  start({.head = 1500ms, .perClient = 4});
  // More slow clients than there are threads, each a byte at a time.
  std::vector<int> slow;
  for (int i = 1; i <= 24; ++i) {
    int fd = open(address(2, i));
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // Each keeps sending a byte every 100 ms, and reads what it is answered, until the
  // dashboard closes it.
  std::vector<bool> ended(slow.size(), false);
  std::vector<std::string> got(slow.size());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> endedCount{0};
  std::thread trickler([&] {
    std::string trickle = "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t i = 0; !done; ++i) {
      for (std::size_t k = 0; k < slow.size(); ++k) {
        if (ended[k]) continue;
        sendFor(slow[k], i < trickle.size() ? trickle.substr(i, 1) : "a", 10ms);
        bool closed = false;
        got[k] += readToEnd(slow[k], 1ms, closed);
        if (closed) {
          ended[k] = true;
          ++endedCount;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  auto res = ordinary();
  EXPECT_TRUE(res.has_value()) << res.error().text();
  if (res) {
    EXPECT_EQ(res->status, 200);
  }
  // The slow ones are turned away once their time is up, however they keep sending.
  auto until = Clock::now() + 8s;
  while (endedCount < slow.size() && Clock::now() < until) std::this_thread::sleep_for(100ms);
  done = true;
  trickler.join();
  for (std::size_t k = 0; k < slow.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(ended[k]);
    EXPECT_TRUE(got[k].starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got[k];
  }
}

TEST_F(DevdashGate, IdleConnectionsHoldNoThread) {
  start({.head = 2000ms, .perClient = 32});
  std::vector<int> idle;
  for (int a = 1; a <= 40; ++a) {
    for (int i = 0; i < 30; ++i) {
      int fd = open(address(3, a));
      ASSERT_GE(fd, 0) << a << " " << i;
      idle.push_back(fd);
    }
  }
  auto res = ordinary();
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // And they don't stay forever.
  auto until = Clock::now() + 10s;
  std::size_t ended = 0;
  for (int fd : idle) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    bool closed = false;
    readToEnd(fd, std::max(rest, 1ms), closed);
    if (closed) ++ended;
  }
  EXPECT_EQ(ended, idle.size());
}

TEST_F(DevdashGate, HeadsOverTheLimitAreRefused) {
  start({.maxHead = 4096});
  struct Case {
    std::size_t size;
    std::string answer;
  };
  const Case cases[] = {
      {4096, "HTTP/1.1 200 OK\r\n"},
      {4097, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {40000, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int fd = open("127.0.0.1");
    ASSERT_GE(fd, 0);
    std::string text = head(c.size);
    ASSERT_EQ(text.size(), c.size);
    sendFor(fd, text, 2s);
    bool closed = false;
    auto got = readToEnd(fd, 3s, closed);
    EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
  }
}

TEST_F(DevdashGate, EndlessHeadIsCutOff) {
  start({.maxHead = 65536});
  int fd = open("127.0.0.1");
  ASSERT_GE(fd, 0);
  std::string lines = "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string line = "X-A: b\r\n";
  while (lines.size() < (1u << 20)) lines += line;
  // The dashboard stops reading long before the client has sent 64 MiB of headers, and
  // closes the connection; no more than what the sockets' buffers hold gets through.
  std::size_t sent = 0;
  for (int i = 0; i < 64; ++i) {
    auto n = sendFor(fd, lines, 2s);
    sent += n;
    if (n < lines.size()) break;
  }
  EXPECT_LT(sent, std::size_t{32} << 20);
  bool closed = false;
  auto got = readToEnd(fd, 3s, closed);
  EXPECT_TRUE(closed);
  if (!got.empty()) {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 200);
  }
  auto res = ordinary();
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 200);
}

TEST_F(DevdashGate, ConnectionsPerClientAreCapped) {
  start({.perClient = 4});
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = open("127.0.0.3");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  bool closed = false;
  int over = open("127.0.0.3");
  ASSERT_GE(over, 0);
  auto got = readToEnd(over, 3s, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_NE(got.find("too many connections from 127.0.0.3"), std::string::npos) << got;

  // Another client is served, and so is this one once it has closed one of its own.
  int other = open("127.0.0.4");
  ASSERT_GE(other, 0);
  sendFor(other, head(200), 1s);
  EXPECT_TRUE(readToEnd(other, 1s, closed).starts_with("HTTP/1.1 200 OK\r\n"));

  sendFor(held[0], head(200), 1s);
  EXPECT_TRUE(readToEnd(held[0], 1s, closed).starts_with("HTTP/1.1 200 OK\r\n"));
  shutdown(held[0], SHUT_RDWR);
  std::this_thread::sleep_for(200ms);
  int again = open("127.0.0.3");
  ASSERT_GE(again, 0);
  sendFor(again, head(200), 1s);
  EXPECT_TRUE(readToEnd(again, 1s, closed).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace vintrel::devdash
