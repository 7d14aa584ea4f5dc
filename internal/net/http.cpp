#include "internal/net/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "internal/base/env.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/net/http_transport.h"

namespace vintrel::net {
// The client is built on base's errors, stop signal and text helpers throughout.
using namespace base;

const Error errUseLastResponse("use the last answer");

namespace detail {

const char* const kRefused = "connection refused";
const char* const kClosedEarly = "the connection closed in the middle of the answer";
const char* const kNoAnswer = "the server closed the connection without answering";
const char* const kReset = "the connection was reset";

Error secureConnectError(const Target& target) {
  return Error("couldn't make a secure connection to " + target.authority +
               ": is the address http?");
}

namespace {
std::string formatDuration(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}
}  // namespace

Error timeoutError(Timeout::Kind kind, Duration limit) {
  std::string text;
  switch (kind) {
    case Timeout::Kind::Total:
      text = "timed out before the whole answer arrived";
      break;
    case Timeout::Kind::Connect:
      text = "timed out connecting";
      break;
    case Timeout::Kind::Header:
      text = "timed out waiting for the answer";
      break;
  }
  text += " (limit " + formatDuration(limit) + ")";
  return Error::withDetail(std::move(text), Timeout{kind, limit});
}

std::optional<std::size_t> declaredLength(const Request& request, const Response& r) {
  if (request.method == "HEAD" || r.status == 204 || r.status == 304 ||
      r.header("Transfer-Encoding")) {
    return std::nullopt;
  }
  auto cl = r.header("Content-Length");
  if (!cl) return std::nullopt;
  std::string_view v = trimSpace(*cl);
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace detail

namespace {

using detail::Target;
using Clock = std::chrono::steady_clock;

// Redirects followed in one exchange at most, whatever the policy says: a policy that
// always follows must not loop forever.
constexpr int kMaxRedirects = 20;
// Bytes of a redirect answer read (and dropped) before following it, so a short body
// leaves the connection reusable.
constexpr std::size_t kRedirectBody = 4096;

std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Where a request for `url` goes. User information is never sent: credentials belong
// in headers the caller sets.
Result<Target> targetOf(const URL& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return fail("unsupported protocol scheme " + quote(u.scheme));
  }
  Target t;
  t.scheme = u.scheme;
  t.host = u.hostname();
  if (t.host.empty()) return fail("no host in the address");
  t.port = t.scheme == "https" ? 443 : 80;
  std::string port = u.port();
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p) return fail("invalid port " + quote(port));
    t.port = *p;
  }
  t.authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (!port.empty()) t.authority += ":" + port;
  t.pathQuery = u.requestURI();
  return t;
}

Result<Target> targetOf(std::string_view url) {
  auto u = parseURL(url);
  if (!u) {
    // The parser's own error names the address too; the request's error already does.
    const URLError* d = u.error().as<URLError>();
    return fail(d != nullptr ? d->err : u.error());
  }
  return targetOf(*u);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- IP addresses, for the loopback and NO_PROXY rules ----

using IP = std::array<std::uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (i < 3) == (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    int v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  }
  return out;
}

std::optional<IP> parseIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) {
    IP ip{};
    ip[10] = ip[11] = 0xff;
    std::copy(v4->begin(), v4->end(), ip.begin() + 12);
    return ip;
  }
  s = s.substr(0, s.find('%'));  // a zone does not change the address
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::vector<std::uint16_t>* cur = &head;
  if (s.starts_with("::")) {
    gap = true;
    cur = &tail;
    s.remove_prefix(2);
  }
  std::optional<std::array<std::uint8_t, 4>> last4;
  while (!s.empty()) {
    std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      last4 = parseIPv4(part);
      if (!last4) return std::nullopt;
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    cur->push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(':')) {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;
    }
  }
  std::size_t groups = head.size() + tail.size() + (last4 ? 2 : 0);
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  std::vector<std::uint16_t> all = head;
  all.resize(8 - tail.size() - (last4 ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  IP ip{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    ip[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    ip[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  if (last4) std::copy(last4->begin(), last4->end(), ip.begin() + 12);
  return ip;
}

bool isV4(const IP& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(std::string_view host) {
  std::string h = toLowerASCII(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto ip = parseIP(h);
  if (!ip) return false;
  if (isV4(*ip)) return (*ip)[12] == 127;
  IP one{};
  one[15] = 1;
  return *ip == one;
}

bool inPrefix(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (already trimmed and in lower case) covers host:port.
bool noProxyMatches(std::string_view entry, std::string_view host, int port) {
  if (entry == "*") return true;
  // A port is only written after a host name, an IPv4 address or a bracketed IPv6 one.
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = entry.substr(close + 1);
    if (after.starts_with(':')) {
      auto p = parsePort(after.substr(1));
      if (!p || *p != port) return false;
    }
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    std::size_t colon = entry.find(':');
    auto p = parsePort(entry.substr(colon + 1));
    if (!p || *p != port) return false;
    entry = entry.substr(0, colon);
  }
  auto hostIP = parseIP(host);
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    int bits = -1;
    std::string_view b = entry.substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (!net || !hostIP || ec != std::errc() || p != b.data() + b.size() || bits < 0) return false;
    if (isV4(*net)) bits += 96;
    if (bits > 128 || isV4(*net) != isV4(*hostIP)) return false;
    return inPrefix(*hostIP, *net, bits);
  }
  if (auto ip = parseIP(entry)) return hostIP && *ip == *hostIP;
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

// ---- headers, requests ----

std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Request::set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalFoldASCII(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

bool isTimeout(const Error& e) { return e.as<Timeout>() != nullptr || e.is(errDeadlineExceeded); }

// ---- the proxy choice ----

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return from([](std::string_view name) { return lookupEnv(std::string(name)); });
}

ProxyEnvironment ProxyEnvironment::from(const Getenv& getenv) {
  auto first = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (auto v = getenv(n)) {
        std::string_view t = trimSpace(*v);
        if (!t.empty()) return std::string(t);
      }
    }
    return std::string();
  };
  ProxyEnvironment p;
  p.https_ = first({"https_proxy", "HTTPS_PROXY"});
  // Under CGI a client's "Proxy:" header arrives as HTTP_PROXY, so the upper-case form
  // is not trusted there.
  if (getenv("REQUEST_METHOD")) {
    p.http_ = first({"http_proxy"});
  } else {
    p.http_ = first({"http_proxy", "HTTP_PROXY"});
  }
  p.noProxy_ = toLowerASCII(first({"no_proxy", "NO_PROXY"}));
  for (std::string* s : {&p.http_, &p.https_}) {
    if (!s->empty() && s->find("://") == std::string::npos) *s = "http://" + *s;
  }
  return p;
}

std::string ProxyEnvironment::proxyFor(std::string_view scheme, std::string_view host,
                                       int port) const {
  return routeFor(scheme, host, port).proxy;
}

ProxyEnvironment::Route ProxyEnvironment::routeFor(std::string_view scheme, std::string_view hostIn,
                                                   int port) const {
  std::string host = toLowerASCII(hostIn);
  if (host.ends_with('.')) host.pop_back();
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (isLoopback(host)) return {};
  // NO_PROXY keeps its hosts direct whichever proxy would serve them otherwise.
  std::string_view list = noProxy_;
  while (!list.empty()) {
    std::size_t comma = list.find_first_of(", ");
    std::string_view entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (!entry.empty() && noProxyMatches(entry, host, port)) return {};
  }
  const std::string& proxy = equalFoldASCII(scheme, "https") ? https_ : http_;
  if (proxy.empty()) return {.proxy = "", .machine = true};
  return {.proxy = proxy};
}

// ---- the client ----

struct Client::Proxies {
  std::optional<ProxyEnvironment> env;  // absent: Proxy::None
};

Client::Client(Settings settings)
    : settings_(std::move(settings)),
      transport_(detail::newTransport(settings_)),
      proxies_(std::make_unique<Proxies>()) {
  if (settings_.proxy == Proxy::FromEnvironment) proxies_->env = ProxyEnvironment::fromProcess();
}

Client::~Client() = default;

namespace {

// Why an exchange failed, in the words of the caller's signal when that ended it.
Error innerError(const Error& backend, const StopSignal& caller, const StopSignal& exchange,
                 const Settings& settings) {
  if (auto e = caller.err()) {
    // The caller's own deadline, in the words of the client's limits.
    if (e->is(errDeadlineExceeded)) return Error("timed out", *e);
    return *e;
  }
  if (exchange.done() && settings.total) {
    return detail::timeoutError(Timeout::Kind::Total, *settings.total);
  }
  return backend;
}

// The text names the address without its password; the record keeps it as given.
Error requestError(const Request& r, const Error& inner) {
  return Error::withDetail(r.method + " " + quote(redactURL(r.url)) + ": " + inner.text(),
                           RequestError{r.method, r.url, inner}, inner);
}

// Whether the body is shorter than the answer's Content-Length said: a backend may
// take a connection closed in the middle of a body for its end.
bool endedEarly(const Request& request, const Response& r) {
  if (r.truncated) return false;
  auto n = detail::declaredLength(request, r);
  return n && r.body.size() < *n;
}

// The request a redirect answer leads to.
Result<Request> redirectRequest(const Request& current, const Target& target,
                                const Response& head) {
  auto location = head.header("Location");
  if (!location) return fail("a redirect without a Location");
  auto base = parseURL(current.url);
  if (!base) return fail(base.error());
  auto resolved = resolve(*base, trimSpace(*location));
  if (!resolved) return fail(resolved.error());
  auto nextTarget = targetOf(*resolved);
  if (!nextTarget) return fail(nextTarget.error());
  resolved->fragment.clear();
  resolved->rawFragment.clear();
  Request next;
  next.url = resolved->toString();
  next.method = current.method;
  next.headers = current.headers;
  if (head.status == 307 || head.status == 308) {
    next.body = current.body;
  } else {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    std::erase_if(next.headers, [](const Header& h) {
      return equalFoldASCII(h.name, "Content-Type") || equalFoldASCII(h.name, "Content-Length");
    });
  }
  // Credentials stay with the host they were meant for (and, once dropped, stay away).
  if (toLowerASCII(nextTarget->host) != toLowerASCII(target.host) ||
      nextTarget->port != target.port) {
    std::erase_if(next.headers, [](const Header& h) {
      return equalFoldASCII(h.name, "Authorization") || equalFoldASCII(h.name, "Cookie");
    });
  }
  return next;
}

}  // namespace

Result<Response> Client::send(const StopSignal& stop, Request request, BodyLimit limit) const {
  StopSignal exchange = settings_.total ? stop.withTimeout(*settings_.total) : stop.child();
  std::vector<Request> via;
  Request current = std::move(request);
  for (;;) {
    auto target = targetOf(current.url);
    if (!target) return fail(requestError(current, target.error()));
    if (auto e = exchange.err()) {
      return fail(requestError(current, innerError(*e, stop, exchange, settings_)));
    }
    ProxyEnvironment::Route route;  // Proxy::None: direct
    if (proxies_->env) route = proxies_->env->routeFor(target->scheme, target->host, target->port);

    // Decided when the answer's head is in, because it decides how much body to read.
    enum class Next { Return, Follow, Fail } next = Next::Return;
    std::optional<Request> nextRequest;
    std::optional<Error> refusal;
    auto limitFor = [&](const Response& head) -> std::size_t {
      next = Next::Return;
      auto keep = [&]() -> std::size_t {
        std::size_t n = limit(head.status);
        if (!limit.isWholeOrNothing()) return n;
        auto declared = detail::declaredLength(current, head);
        return declared && *declared > n ? detail::kNoBody : n;
      };
      if (!settings_.redirect || !isRedirect(head.status) || !head.header("Location")) {
        return keep();
      }
      // The policy decides first, also over a Location that couldn't be followed (it
      // then sees the address as the server wrote it): one that keeps redirect answers
      // gets this one as it is.
      std::optional<Error> unusable;
      auto r = redirectRequest(current, *target, head);
      if (r) {
        nextRequest = std::move(*r);
      } else {
        unusable = r.error();
        nextRequest = Request{
            current.method, std::string(trimSpace(*head.header("Location"))), current.headers, {}};
      }
      if (static_cast<int>(via.size()) >= kMaxRedirects) {
        refusal = Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      } else {
        std::vector<Request> so = via;
        so.push_back(current);
        refusal = settings_.redirect(*nextRequest, so);
      }
      if (!refusal && unusable) {
        // Named by the request that got the redirect, not by the server's text.
        refusal = wrap("couldn't follow the redirect", *unusable);
        nextRequest.reset();
      }
      if (!refusal) {
        next = Next::Follow;
        return kRedirectBody;
      }
      if (refusal->is(errUseLastResponse)) {
        refusal.reset();
        return keep();
      }
      next = Next::Fail;
      return 0;
    };

    detail::Exchange x{.request = current,
                       .target = *target,
                       .proxy = route.proxy,
                       .machineProxy = route.machine,
                       .connect = settings_.connect,
                       .responseHeader = settings_.responseHeader,
                       .limit = limitFor};
    auto r = transport_->exchange(exchange, x);
    if (!r) return fail(requestError(current, innerError(r.error(), stop, exchange, settings_)));
    if (endedEarly(current, *r)) return fail(requestError(current, Error(detail::kClosedEarly)));
    r->url = current.url;
    switch (next) {
      case Next::Return:
        return r;
      case Next::Fail:
        return fail(requestError(nextRequest ? *nextRequest : current, *refusal));
      case Next::Follow:
        via.push_back(std::move(current));
        current = std::move(*nextRequest);
        break;
    }
  }
}

}  // namespace vintrel::net
