// The agent's HTTP client: one interface over two backends, WinHTTP on Windows and
// libcurl natively. What must behave the same everywhere lives above the backends, in
// portable code: following redirects under a policy, the time limit of a whole
// exchange, the choice of proxy, and the shape of errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stop.h"

namespace vintrel::net {

using Duration = std::chrono::steady_clock::duration;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of the header `name` (compared without regard to case), or absent.
std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Replaces every header named `name` with this one value.
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

struct Response {
  int status = 0;
  std::string reason;  // as the server sent it; empty over HTTP/2
  Headers headers;
  std::string body;        // at most the limit the caller gave
  bool truncated = false;  // the answer had more than the limit; the rest was not read
  std::string url;         // the address that gave this answer (after redirects)

  std::optional<std::string_view> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

enum class Proxy {
  // HTTPS_PROXY, HTTP_PROXY and NO_PROXY, as command-line tools read them. Where the
  // environment names no proxy, the machine's own setting serves: on Windows WinHTTP's
  // (netsh winhttp set proxy), which a service behind a company proxy relies on.
  FromEnvironment,
  None,  // always a direct connection
};

// Asked before each redirect would be followed, with the request it would make and the
// requests made so far in this exchange (the caller's own first). No error: follow.
// errUseLastResponse: stop and hand back the redirect answer itself. Any other error:
// the exchange fails with it.
using RedirectPolicy =
    std::function<std::optional<base::Error>(const Request& next, const std::vector<Request>& via)>;
extern const base::Error errUseLastResponse;

// Absent limits mean none. The idle-connection settings hold for libcurl; WinHTTP keeps
// idle connections by its own rules.
struct Settings {
  std::optional<Duration> total;           // a whole exchange: redirects and body included
  std::optional<Duration> connect;         // setting up a connection (TLS included)
  std::optional<Duration> responseHeader;  // from sending the request to the answer's headers
  int idlePerHost = 2;                     // idle kept-alive connections kept for reuse
  Duration idleTimeout = std::chrono::seconds(90);  // an idle connection is closed after this
  Proxy proxy = Proxy::FromEnvironment;
  // Empty: redirects are never followed, the 3xx answer is the result.
  RedirectPolicy redirect;
};

// How much of an answer's body is read, by status. What lies beyond the limit is not
// read, and the answer says it was there (Response::truncated).
class BodyLimit {
 public:
  BodyLimit(std::size_t bytes)  // NOLINT: a plain number is the common case
      : fn_([bytes](int) { return bytes; }) {}
  explicit BodyLimit(std::function<std::size_t(int status)> byStatus) : fn_(std::move(byStatus)) {}
  std::size_t operator()(int status) const { return fn_(status); }

  // An answer whose Content-Length is over the limit isn't read at all: it comes back
  // truncated, with no body, as soon as its head is in.
  BodyLimit& wholeOrNothing() {
    wholeOrNothing_ = true;
    return *this;
  }
  bool isWholeOrNothing() const { return wholeOrNothing_; }

 private:
  std::function<std::size_t(int)> fn_;
  bool wholeOrNothing_ = false;
};

// The detail of every error an exchange ends with: the request's method and address
// and the error inside, e.g. POST "http://127.0.0.1:1/api/agents/report": connection
// refused. The inner error is also the error's cause.
struct RequestError {
  std::string method;
  std::string url;
  base::Error inner;
};

// The detail of an error that is one of the client's own time limits.
struct Timeout {
  enum class Kind { Total, Connect, Header };
  Kind kind;
  Duration limit;
};

// Whether the exchange ended because time ran out: one of the client's limits, or the
// deadline of the caller's stop signal.
bool isTimeout(const base::Error& e);

namespace detail {
class Transport;
}

// Safe to use from several threads at once; idle connections are shared by all.
class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. The stop signal's cancellation or deadline ends it promptly in every
  // phase, with the signal's own error inside the returned one. Every failure is a
  // RequestError; an answer of any status is a success.
  [[nodiscard]] base::Result<Response> send(const base::StopSignal& stop, Request request,
                                            BodyLimit limit) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::unique_ptr<detail::Transport> transport_;
  struct Proxies;
  std::unique_ptr<Proxies> proxies_;
};

// The proxy settings of the environment, read once: which proxy (if any) serves an
// address. Loopback addresses are never proxied.
class ProxyEnvironment {
 public:
  // How a request reaches its address.
  struct Route {
    std::string proxy;     // "http://proxy:port", or empty: none from the environment
    bool machine = false;  // the environment has no say: the machine's own setting decides
    bool operator==(const Route&) const = default;
  };

  using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
  // Reads the process's environment.
  static ProxyEnvironment fromProcess();
  static ProxyEnvironment from(const Getenv& getenv);

  // The proxy for a request to scheme://host:port ("http" or "https"; `host` without
  // brackets), as "http://proxy:port", or the empty text for a direct connection.
  std::string proxyFor(std::string_view scheme, std::string_view host, int port) const;
  // The same choice, telling apart the two kinds of direct connection: a loopback
  // address or one that NO_PROXY names goes direct, while one for whose scheme the
  // environment names no proxy is left to the machine's own setting.
  Route routeFor(std::string_view scheme, std::string_view host, int port) const;

 private:
  std::string http_, https_, noProxy_;
};

}  // namespace vintrel::net
