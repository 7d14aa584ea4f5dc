#include "tests/support/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/base/strings.h"
#include "internal/net/http_status.h"

namespace vintrel::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Waits are cut into slices this long so a stopping server is noticed quickly.
constexpr int kSliceMs = 20;
// A request head larger than this is refused; tests never need more.
constexpr std::size_t kMaxHead = 1 << 20;
// Bytes a stalling connection keeps of what the peer sends meanwhile.
constexpr std::size_t kMaxBuffered = 64 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool hasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return base::equalFoldASCII(kv.first, name); });
}

// Compares the whole trimmed value, ignoring ASCII case: Close matches close, but a
// comma-separated list containing it doesn't.
bool headerHas(const HeaderList& h, std::string_view name, std::string_view value) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) {
    return base::equalFoldASCII(kv.first, name) && base::equalFoldASCII(trim(kv.second), value);
  });
}

}  // namespace

// Gives the first match, ignoring ASCII case; count tells whether the header was repeated.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

int ReceivedRequest::count(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& kv) {
    return base::equalFoldASCII(kv.first, name);
  }));
}

// ---- Connection ----

bool Connection::fill() {
  char buf[16384];
  for (;;) {
    if (closed_ || server_.stopping()) return false;
    long n = net::recvSome(socket_, buf, sizeof buf);
    if (n > 0) {
      if (buffer_.size() < kMaxBuffered) buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == net::kWouldBlock) {
      net::waitReadable(socket_, kSliceMs);
      continue;
    }
    return false;  // closed by the peer, or broken
  }
}

bool Connection::read(ReceivedRequest& out) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxHead || !fill()) return false;
  }
  std::string_view head(buffer_.data(), end);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // In GET /a HTTP/1.1 the spaces are at 3 and 6, so the target is the 2 characters from 4. With a
  // single space both searches meet and the request is refused.
  std::size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return false;
  out.method = line.substr(0, a);
  out.target = line.substr(a + 1, b - a - 1);
  out.version = line.substr(b + 1);
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(trim(h.substr(colon + 1))));
  }
  // head, line and rest point into buffer_, so what they hold has to be copied out before this
  // erase.
  buffer_.erase(0, end + 4);

  // A client that sent Expect may hold its body back until this interim answer, so it goes out
  // before the body is read.
  if (headerHas(out.headers, "Expect", "100-continue")) send("HTTP/1.1 100 Continue\r\n\r\n");
  if (headerHas(out.headers, "Transfer-Encoding", "chunked")) {
    for (;;) {
      std::size_t e;
      while ((e = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      std::size_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character: 1a;x=1 gives 26.
      std::from_chars(buffer_.data(), buffer_.data() + e, size, 16);
      buffer_.erase(0, e + 2);
      // The 2 extra bytes are the CRLF after the chunk's data. The last chunk, of size 0, waits
      // for its own too, so that it isn't left in front of the next request.
      while (buffer_.size() < size + 2) {
        if (!fill()) return false;
      }
      out.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) break;  // trailers are not supported; none of the clients send them
    }
  } else if (auto cl = out.header("Content-Length")) {
    std::size_t size = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), size);
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    out.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  }
  head_ = out.method == "HEAD";
  // HTTP/1.1 connections persist unless the client says close, others only when it asks for
  // keep-alive. serve stops after the handler when this is false.
  keepAlive_ = out.version == "HTTP/1.1" ? !headerHas(out.headers, "Connection", "close")
                                         : headerHas(out.headers, "Connection", "keep-alive");
  return true;
}

bool Connection::send(std::string_view raw) {
  while (!raw.empty()) {
    if (closed_ || server_.stopping()) return false;
    long n = net::sendSome(socket_, raw.data(), raw.size());
    if (n > 0) {
      raw.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == net::kWouldBlock) {
      net::waitWritable(socket_, kSliceMs);
    } else {
      closed_ = true;
      return false;
    }
  }
  return true;
}

bool Connection::respond(int status, std::string_view body, HeaderList headers) {
  return respondWithReason(status, vintrel::net::statusText(status), body, std::move(headers));
}

bool Connection::respondWithReason(int status, std::string_view reason, std::string_view body,
                                   HeaderList headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  // Framing headers from the handler are left alone, so a test can announce a length that differs
  // from the body.
  if (!hasHeader(headers, "Content-Length") && !hasHeader(headers, "Transfer-Encoding")) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
  }
  if (!keepAlive_ && !hasHeader(headers, "Connection")) headers.emplace_back("Connection", "close");
  if (headerHas(headers, "Connection", "close")) keepAlive_ = false;
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  // Dropped only after Content-Length was computed, so a HEAD answer carries the length of the
  // body it leaves out.
  if (head_) body = {};
  out += body;
  return send(out);
}

bool Connection::trickle(std::string_view data, std::size_t chunk, Duration pause) {
  chunk = std::max<std::size_t>(chunk, 1);
  while (!data.empty()) {
    // The pause comes before each piece, the first included: 10 bytes in chunks of 4 go out as 4,
    // 4 and 2 after three pauses.
    if (!sleep(pause)) return false;
    std::size_t n = std::min(chunk, data.size());
    if (!send(data.substr(0, n))) return false;
    data.remove_prefix(n);
  }
  return true;
}

// Keeps reading the socket while it waits, so a peer that leaves ends the wait early with false.
// Bytes that arrive are buffered for the next read.
bool Connection::sleep(Duration d) {
  auto until = Clock::now() + d;
  char buf[16384];
  while (Clock::now() < until) {
    if (closed_ || server_.stopping()) return false;
    long n = net::recvSome(socket_, buf, sizeof buf);
    if (n > 0) {
      if (buffer_.size() < kMaxBuffered) buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n != net::kWouldBlock) {
      closed_ = true;  // the peer went away
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    net::waitReadable(socket_, static_cast<int>(std::clamp<long long>(left.count(), 1, kSliceMs)));
  }
  return !server_.stopping();
}

// A full hour returns true and starts another, so this ends only when the connection closes or the
// server stops.
void Connection::stall() {
  while (sleep(1h)) {
  }
}

void Connection::close(bool reset) {
  if (closed_) return;
  closed_ = true;
  if (!reset) net::shutdownSend(socket_);
  net::closeSocket(socket_, reset);
  socket_ = net::kInvalid;
}

// ---- HTTPServer ----

HTTPServer::HTTPServer(Handler handler) : HTTPServer(std::move(handler), Loopback::IPv4) {}

// Port 0 lets the system choose, and the number comes back in port_. A failure isn't reported to
// gtest: it leaves port_ at 0 and no accept thread, and the caller has to check.
HTTPServer::HTTPServer(Handler handler, int port) : handler_(std::move(handler)), port_(port) {
  listener_ = net::listenLoopback(64, port_);
  if (listener_ == net::kInvalid) {
    port_ = 0;
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPServer::HTTPServer(Handler handler, Loopback at) : handler_(std::move(handler)), at_(at) {
  listener_ =
      at == Loopback::IPv6 ? net::listenLoopback6(64, port_) : net::listenLoopback(64, port_);
  if (listener_ == net::kInvalid) {
    if (at == Loopback::IPv4) ADD_FAILURE() << "the test server could not listen on 127.0.0.1";
    port_ = 0;
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPServer::~HTTPServer() { stop(); }

std::string HTTPServer::url(std::string_view path) const {
  std::string host = at_ == Loopback::IPv6 ? "[::1]" : "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port_) + std::string(path);
}

void HTTPServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return;
    }
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor goes first: after it no worker can be added and nobody waits on the listener that
  // is closed below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Workers take mu_ to mark themselves done, so joining them under the lock could deadlock.
    // Swapping lists leaves the nodes in place, which keeps each thread's reference to its Worker
    // valid.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  net::closeSocket(listener_);
  listener_ = net::kInvalid;
}

void HTTPServer::acceptLoop() {
  while (!stopping_) {
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
          // Joining with mu_ held can't deadlock here, since setting done under that lock is the
          // worker's last step.
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!net::waitReadable(listener_, kSliceMs)) continue;
    net::Socket s = net::acceptOne(listener_);
    if (s == net::kInvalid) continue;
    int number = ++accepted_;
    std::lock_guard lock(mu_);
    auto& w = workers_.emplace_back();
    w.thread = std::thread([this, s, number, &w] {
      serve(s, number);
      std::lock_guard lock(mu_);
      w.done = true;
    });
  }
}

void HTTPServer::serve(net::Socket s, int number) {
  Connection c(*this, s, number);
  std::string greeting;
  {
    std::lock_guard lock(mu_);
    greeting = greeting_;
  }
  if (!greeting.empty()) {
    c.send(greeting);
    c.sleep(std::chrono::milliseconds(100));
    c.close();
    return;
  }
  for (int index = 1; !c.closed() && !stopping_; ++index) {
    ReceivedRequest r;
    if (!c.read(r)) break;
    r.connection = number;
    r.index = index;
    {
      std::lock_guard lock(mu_);
      ++received_;
      if (recording_) requests_.push_back(r);
    }
    changed_.notify_all();
    handler_(r, c);
    if (!c.keepAlive_) break;
  }
  c.close();
}

std::vector<ReceivedRequest> HTTPServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPServer::setGreeting(std::string raw) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(raw);
}

void HTTPServer::setRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

bool HTTPServer::waitForRequests(std::size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  // Compares the total since the start, not new arrivals, so a count already reached returns true
  // at once.
  return changed_.wait_for(lock, timeout, [&] { return received_ >= n; });
}

// ---- RefusingPort, FullListener ----

RefusingPort::RefusingPort() {
  // Bound but never listening: the system refuses connections to the port, while the binding keeps
  // its number taken.
  socket_ = net::bindLoopback(port_);
  if (socket_ == net::kInvalid) ADD_FAILURE() << "could not bind a port on 127.0.0.1";
}

RefusingPort::~RefusingPort() { net::closeSocket(socket_); }

std::string RefusingPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

FullListener::FullListener() {
  listener_ = net::listenLoopback(0, port_);
  if (listener_ == net::kInvalid) {
    ADD_FAILURE() << "the full listener could not listen on 127.0.0.1";
    return;
  }
  // Connect until one connection stays pending: then the queue is full and the system
  // ignores further attempts instead of completing them.
  for (int i = 0; i < 16 && !ready_; ++i) {
    net::Socket s = net::connectStart(port_);
    if (s == net::kInvalid) break;
    fillers_.push_back(s);
    // A socket writable within 300 ms counts as connected and just fills the queue; the first that
    // isn't shows the queue is full. After 16 of them, or a failed start, ready_ stays false.
    ready_ = !net::waitWritable(s, 300);
  }
}

FullListener::~FullListener() {
  for (auto s : fillers_) net::closeSocket(s, true);
  net::closeSocket(listener_);
}

std::string FullListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vintrel::test
