/*
 * Holds each HTTP connection outside the worker threads until a complete request head has arrived,
 * so slow or idle clients take up no worker. The accepting thread counts the connection against
 * its address and parks it; one gate thread reads heads through epoll, answers those too large or
 * too late, and queues complete ones for the pool. A worker lets httplib process the request
 * through a stream that replays the bytes already read, then closes the connection or parks it
 * again. The waiting table and the per-address counts are shared by these threads under one mutex,
 * and a connection is owned either by that table or by the thread handling it.
 */
#include "tools/devdash/gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vintrel::devdash {
namespace {

using Clock = std::chrono::steady_clock;

// The address of one end of a socket, without its port.
bool endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  } else {
    // Other families, such as Unix sockets, have no IP to report, so ip and port stay untouched.
    return false;
  }
  ip = text;
  return true;
}

// True also when poll reports a hang-up or an error, so the recv or send that follows is what
// finds out. A signal restarts the wait with the full ms.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// A short answer written without waiting, for a connection that is then closed.
void answer(int fd, int status, std::string_view reason, std::string_view error) {
  // The error text goes into the JSON unescaped, so callers must pass text without quotes or
  // backslashes.
  std::string body = "{\"error\":\"" + std::string(error) + "\"}";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The gate and the accepting thread both come through here, so a client that does not read must
  // not stall them: whatever does not fit in the socket buffer is lost. MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE.
  [[maybe_unused]] auto sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

constexpr std::size_t kChunk = 16384;

}  // namespace

struct GatedServer::Conn {
  int fd = -1;
  std::string peer;
  std::string buf;  // read from the socket, not yet taken by httplib
  std::size_t pos = 0;
  // While parked, the moment the gate gives up on it: first for the head to be complete, and
  // between requests for the next one to begin.
  Clock::time_point deadline;
  bool kept = false;  // waiting for the next request of a kept-alive connection
  std::size_t served = 0;

  std::size_t buffered() const { return buf.size() - pos; }
  void compact() {
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kChunk) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
  // Whether the buffer holds a whole head (one that ends in an empty line).
  bool wholeHead(std::size_t& size) const {
    auto at = std::string_view(buf).substr(pos).find("\n\r\n");
    if (at == std::string_view::npos) return false;
    // Counts the empty line too: in "GET / HTTP/1.1\r\n\r\n" the match is at 15, so size is 18,
    // the whole text.
    size = at + 3;
    return true;
  }
};

struct GatedServer::State {
  Limits limits;
  int ep = -1;
  std::atomic<bool> stopping{false};
  std::thread gate;
  std::unique_ptr<httplib::ThreadPool> pool;
  std::mutex mu;
  // Connections parked with the gate, by descriptor. Only the gate thread takes entries out; the
  // accepting thread and the workers add them.
  std::unordered_map<int, std::unique_ptr<Conn>> waiting;
  // Open connections for each address, parked or being served. The port is left out, so all
  // connections from one address share a count.
  std::map<std::string, int> perClient;

  void release(std::unique_ptr<Conn> c) {
    {
      // Takes mu itself, and the mutex is not recursive, so callers must not hold it. Erasing an
      // entry at zero keeps the map from growing with every address ever seen.
      std::lock_guard lock(mu);
      if (auto it = perClient.find(c->peer); it != perClient.end() && --it->second <= 0) {
        perClient.erase(it);
      }
    }
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
  }

  void refuse(std::unique_ptr<Conn> c, int status, std::string_view reason,
              std::string_view error) {
    answer(c->fd, status, reason, error);
    release(std::move(c));
  }
};

// httplib's own stream over a connection whose head, and perhaps more, is already read.
class ConnStream : public httplib::Stream {
 public:
  // Keeps a reference, so the Conn must outlive the stream's last use.
  ConnStream(GatedServer::Conn& c, int readMs, int writeMs)
      : c_(c), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override {
    return c_.buffered() > 0 || waitFor(c_.fd, POLLIN, readMs_);
  }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, writeMs_); }

  // Hands out buffered bytes first and touches the socket only when none are left. Returns 0 when
  // the peer has closed and -1 on a timeout or an error. A recv may bring more than was asked for;
  // the rest stays in buf for the next call.
  ssize_t read(char* ptr, size_t size) override {
    if (c_.buffered() == 0) {
      c_.compact();
      for (;;) {
        if (!waitFor(c_.fd, POLLIN, readMs_)) return -1;
        char chunk[kChunk];
        auto n = recv(c_.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return n;
        c_.buf.append(chunk, static_cast<std::size_t>(n));
        break;
      }
    }
    std::size_t n = std::min(size, c_.buffered());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  // May send less than size and returns the count sent, so the caller has to go on with the rest.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!waitFor(c_.fd, POLLOUT, writeMs_)) return -1;
      auto n = send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    endpoint(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    endpoint(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  GatedServer::Conn& c_;
  int readMs_, writeMs_;
};

namespace {

// httplib hands each accepted connection to its task queue; this one passes it straight
// on to the gate, in the accepting thread.
struct Inline : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

GatedServer::GatedServer() : st_(std::make_unique<State>()) {
  // With the inline queue, process_and_close_socket runs in httplib's accepting thread, so it must
  // not wait on a client.
  new_task_queue = [] { return new Inline; };
}

GatedServer::~GatedServer() { stopGate(); }

// The gate and the workers read the limits without a lock, so set them before startGate.
void GatedServer::setLimits(const Limits& limits) { st_->limits = limits; }

// Needs a stopGate before it is called again: assigning over a joinable std::thread terminates the
// program. The epoll descriptor and the pool are made before the thread because it uses both.
void GatedServer::startGate() {
  auto& st = *st_;
  // httplib listens with a backlog of 5: a crowd of clients connecting at once would wait
  // for their SYNs to be sent again. Linux takes a second listen() as a new backlog.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  st.stopping = false;
  st.ep = epoll_create1(EPOLL_CLOEXEC);
  st.pool = std::make_unique<httplib::ThreadPool>(static_cast<std::size_t>(st.limits.threads));
  st.gate = std::thread([this, &st] {
    std::vector<epoll_event> events(256);
    while (!st.stopping) {
      // The 50 ms timeout makes the loop come round without events, to notice stopping and expired
      // deadlines.
      int n = epoll_wait(st.ep, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        Conn* c = nullptr;
        {
          // The pointer stays good after the lock is dropped: only this thread removes entries,
          // and a rehash moves the unique_ptr but not the Conn.
          std::lock_guard lock(st.mu);
          auto it = st.waiting.find(fd);
          if (it != st.waiting.end()) c = it->second.get();
        }
        if (!c) continue;
        // Read what has come, no further than the end of the head or the limit.
        bool ended = false, whole = false;
        std::size_t size = 0;
        for (;;) {
          // Checked before each recv, so a client that sends a full head and then closes its side
          // is still served.
          if (c->wholeHead(size)) {
            whole = true;
            break;
          }
          if (c->buffered() > st.limits.maxHead) break;
          char chunk[kChunk];
          auto got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got <= 0) {
            ended = true;
            break;
          }
          // The first byte of a follow-up request swaps the idle deadline for the head deadline.
          // With between at 60 s and head at 10 s, a byte at 40 s sets it to 50 s, and later bytes
          // do not move it.
          if (c->kept && c->buffered() == 0) c->deadline = Clock::now() + st.limits.head;
          c->buf.append(chunk, static_cast<std::size_t>(got));
        }
        // One recv can run past the limit or into the body, so a complete head is judged by its
        // own size. With maxHead 8192 and 10000 bytes buffered, a head of 500 passes and one of
        // 9000 gets 431.
        bool tooLarge = whole ? size > st.limits.maxHead : c->buffered() > st.limits.maxHead;
        // Still incomplete: it stays parked, and epoll reports it again when more arrives.
        if (!ended && !whole && !tooLarge) continue;
        std::unique_ptr<Conn> taken;
        {
          std::lock_guard lock(st.mu);
          auto it = st.waiting.find(fd);
          taken = std::move(it->second);
          st.waiting.erase(it);
        }
        // Must come before the hand-over: the worker may add the same descriptor again, which
        // fails while it is still registered, or close it.
        epoll_ctl(st.ep, EPOLL_CTL_DEL, fd, nullptr);
        if (tooLarge) {
          st.refuse(std::move(taken), 431, "Request Header Fields Too Large",
                    "the request's head is more than " + std::to_string(st.limits.maxHead) +
                        " bytes");
        } else if (whole) {
          // std::function needs a copyable callable, which a lambda holding a unique_ptr is not,
          // so ownership crosses as a raw pointer and serve takes it back.
          auto* raw = taken.release();
          st.pool->enqueue([this, raw] { serve(std::unique_ptr<Conn>(raw)); });
        } else {
          st.release(std::move(taken));
        }
      }
      // Heads that took too long.
      std::vector<std::unique_ptr<Conn>> late;
      auto now = Clock::now();
      {
        std::lock_guard lock(st.mu);
        for (auto it = st.waiting.begin(); it != st.waiting.end();) {
          if (it->second->deadline <= now) {
            late.push_back(std::move(it->second));
            it = st.waiting.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& c : late) {
        epoll_ctl(st.ep, EPOLL_CTL_DEL, c->fd, nullptr);
        // An idle kept-alive connection has asked for nothing, so it is closed without a 408.
        if (c->kept && c->buffered() == 0) {
          st.release(std::move(c));
        } else {
          st.refuse(std::move(c), 408, "Request Timeout",
                    "the request's head took too long to come");
        }
      }
    }
    std::unordered_map<int, std::unique_ptr<Conn>> left;
    {
      // Nothing can be parked after this swap: both places that park check stopping under the same
      // lock.
      std::lock_guard lock(st.mu);
      left.swap(st.waiting);
    }
    for (auto& [fd, c] : left) st.release(std::move(c));
  });
}

void GatedServer::stopGate() {
  auto& st = *st_;
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!st.gate.joinable()) return;
  st.stopping = true;
  // The order matters: the gate queues work into the pool, and workers may still use the epoll
  // descriptor, so each is ended before what it depends on goes.
  st.gate.join();
  st.pool->shutdown();
  st.pool.reset();
  close(st.ep);
  st.ep = -1;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  auto& st = *st_;
  // ConnStream sends without MSG_DONTWAIT; on a blocking socket a large send could wait past the
  // write timeout.
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  auto c = std::make_unique<Conn>();
  c->fd = sock;
  int port = 0;
  c->deadline = Clock::now() + st.limits.head;
  std::unique_lock lock(st.mu);
  if (!endpoint(sock, true, c->peer, port) || st.stopping) {
    // Not counted yet, here or in the refusal below, so the socket is closed directly; release
    // would take one off the count of another connection.
    lock.unlock();
    close(sock);
    return false;
  }
  int& open = st.perClient[c->peer];
  // With perClient at 2, the third connection open at once from an address gets 503.
  if (open >= st.limits.perClient) {
    lock.unlock();
    answer(sock, 503, "Service Unavailable", "too many connections from " + c->peer);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return false;
  }
  ++open;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  // Parked and registered under one lock, so the gate cannot take the connection out before epoll
  // knows it. Data that came earlier is still reported, as the registration is level-triggered.
  st.waiting.emplace(sock, std::move(c));
  epoll_ctl(st.ep, EPOLL_CTL_ADD, sock, &ev);
  return true;
}

void GatedServer::serve(std::unique_ptr<Conn> c) {
  auto& st = *st_;
  auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
  ConnStream stream(*c, ms(read_timeout_sec_, read_timeout_usec_),
                    ms(write_timeout_sec_, write_timeout_usec_));
  // With a maximum of 5, the fifth request arrives with served at 4 and is the last.
  bool last = c->served + 1 >= keep_alive_max_count_;
  bool closed = false;
  bool ok = process_request(stream, last, closed, nullptr);
  ++c->served;
  if (!ok || closed || last || st.stopping) {
    st.release(std::move(c));
    return;
  }
  // What came after the part of the request httplib read (a body an early refusal left
  // unread) is dropped, as httplib does between requests.
  c->buf.clear();
  c->pos = 0;
  c->kept = true;
  c->deadline = Clock::now() + st.limits.between;
  // Copied because c is moved into the table before epoll_ctl needs the descriptor.
  int fd = c->fd;
  std::unique_lock lock(st.mu);
  // Checked again under the lock, as the gate may have emptied the table since the check above; a
  // connection parked after that would never be closed by it.
  if (st.stopping) {
    lock.unlock();
    st.release(std::move(c));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  st.waiting.emplace(fd, std::move(c));
  epoll_ctl(st.ep, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace vintrel::devdash
