/*
 * Sends HTTP requests through a transport and follows redirects until there is an answer to return
 * or a failure to report. For each hop the client takes the address apart, picks a proxy and gives
 * the transport a callback that looks at the answer's head; the callback decides both how much
 * body to read and whether the loop returns, follows or fails. Failures come out wrapped with the
 * method and address of the request concerned. The address, Location and IP helpers serve that
 * loop and the proxy choice. Settings, transport and proxy environment belong to the client, while
 * the state of a redirect chain is local to one call.
 */
#include "internal/base/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "internal/base/http_transport.h"

namespace vintrel::base::http {

// Recognised by identity, not by text: a redirect policy has to return this value, a copy of it or
// an error that wraps it.
const Error errUseLastResponse("use the last answer");

namespace detail {

const char* const kRefused = "connection refused";
const char* const kClosedEarly = "the connection closed in the middle of the answer";
const char* const kNoAnswer = "the server closed the connection without answering";

namespace {
std::string formatDuration(Duration d) {
  // Fractions of a millisecond are cut off. 2000 ms prints as "2 s" and 1500 ms as "1500 ms".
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
  // The typed detail is what lets isTimeout recognise this error after it has been wrapped with
  // the request's method and address.
  return Error::withDetail(std::move(text), Timeout{kind, limit});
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

// The cast matters: passing a negative char to std::tolower is undefined behaviour.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A text in double quotes with Go-like escapes, for addresses inside error texts.
std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Byte 0x1b becomes \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable;
        // with a signed char they could be negative and land in this branch.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---- addresses ----

std::optional<int> parsePort(std::string_view s) {
  // At most five characters, so the int can't overflow, and from_chars must use them all, so "80a"
  // fails. "-1" parses but falls to the range check; 0 is accepted.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || p != s.data() + s.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Takes an absolute http or https address apart. Only what a request needs: the rest of
// an address's syntax is the business of whoever built it.
Result<Target> crack(std::string_view url) {
  auto bad = [&](std::string_view why) { return fail(quote(url) + ": " + std::string(why)); };
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return bad("the address holds a space or control character");
  }
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("not an absolute http or https address");
  Target t;
  t.scheme = toLower(url.substr(0, sep));
  if (t.scheme != "http" && t.scheme != "https") {
    return bad("unsupported protocol scheme " + quote(t.scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut before the rest is split, so a "/" or "?" inside it plays no part.
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view pathQuery = end == std::string_view::npos ? "" : rest.substr(end);
  // User information is never sent: credentials belong in headers the caller sets.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    // "[::1]:8080" gives host "::1" and port "8080". Brackets are handled before the search for
    // the last colon, which would otherwise cut inside an IPv6 address.
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid host");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host in the address");
  t.host = std::string(host);
  t.port = t.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    auto p = parsePort(port);
    if (!p) return bad("invalid port " + quote(port));
    t.port = *p;
  }
  // The authority keeps its brackets and any port as written, whereas host has no brackets and
  // port is filled in with the default.
  t.authority = std::string(authority);
  // An empty port ("host:") means the default one.
  if (port.empty() && t.authority.ends_with(':')) t.authority.pop_back();
  // The result begins with "/" in either case, and resolveLocation depends on that.
  t.pathQuery = pathQuery.starts_with('/') ? std::string(pathQuery) : "/" + std::string(pathQuery);
  return t;
}

// The address `location` names, seen from `base` (a Location header's value).
Result<std::string> resolveLocation(const Target& base, std::string_view location) {
  location = trimSpace(location);
  if (std::size_t sep = location.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = location.substr(0, sep);
    if (std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
      return std::string(location);
    }
  }
  // Tested before the single "/", which would match it too: "//h/x" names another host and keeps
  // only the scheme.
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  std::string_view basePath = std::string_view(base.pathQuery).substr(0, base.pathQuery.find('?'));
  if (location.starts_with('/'))
    return base.scheme + "://" + base.authority + std::string(location);
  // Only a query: the current path stays and its old query is replaced.
  if (location.starts_with('?')) {
    return base.scheme + "://" + base.authority + std::string(basePath) + std::string(location);
  }
  if (location.empty()) return base.url();
  // A relative path: beside the last segment of the current one, dot segments removed.
  std::string merged(basePath.substr(0, basePath.rfind('/') + 1));
  std::string_view query;
  std::string_view rel = location;
  // The query is set aside first, so dots and slashes in it aren't treated as path segments.
  if (std::size_t q = rel.find('?'); q != std::string_view::npos) {
    query = rel.substr(q);
    rel = rel.substr(0, q);
  }
  merged += rel;
  std::vector<std::string_view> out;
  // From "/a/b/c", the location "../d" merges to "/a/b/../d"; its segments a, b, "..", d leave a
  // and d, so the path is "/a/d".
  std::string_view p = merged;
  p.remove_prefix(1);
  bool dirEnd = false;
  while (true) {
    std::size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    // A path that ends in a dot segment names a directory and gets a closing slash below:
    // "/a/b/.." becomes "/a/".
    dirEnd = seg == "." || seg == "..";
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  std::string path;
  for (auto seg : out) {
    path += '/';
    path += seg;
  }
  if (dirEnd || path.empty()) path += '/';
  return base.scheme + "://" + base.authority + path + std::string(query);
}

bool isRedirect(int status) {
  // Other 3xx codes, such as 304, are returned to the caller as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- IP addresses, for the loopback and NO_PROXY rules ----

using IP = std::array<std::uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // A dot must follow each of the first three parts and none the fourth, so "1.2.3" and
    // "1.2.3.4.5" both fail.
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
  // Groups before "::" go to head and those after it to tail; the zeros between are filled in at
  // the end. "fe80::1" gives one of each and six zero groups.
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
    // A dotted IPv4 ending is allowed only as the last part, and it stands for two groups.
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
    // A second "::" is refused, and so is a single colon at the end, as in "1:".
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
  // Without "::" there must be exactly eight groups; with it at most seven, so it stands for at
  // least one. Refusing more than eight also keeps the subtraction below from wrapping.
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  std::vector<std::uint16_t> all = head;
  all.resize(8 - tail.size() - (last4 ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  IP ip{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    // High byte first. With an IPv4 ending there are six groups here, which fill bytes 0 to 11 and
    // leave the last four to the copy below.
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
  std::string h = toLower(host);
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
    // With 108 bits, thirteen bytes are compared whole and the fourteenth under the mask 0xf0.
    // With 0 bits the loop doesn't run and everything matches.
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
    // Exactly one colon means "name:port"; a bare IPv6 address has at least two and is left whole.
    // An entry with a port covers that port only.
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
    // Both sides must be of the same family, so "::/0" doesn't cover an IPv4 host.
    if (bits > 128 || isV4(*net) != isV4(*hostIP)) return false;
    return inPrefix(*hostIP, *net, bits);
  }
  // Compared by value, so different spellings of one IPv6 address match. An address entry is never
  // tried as a domain suffix.
  if (auto ip = parseIP(entry)) return hostIP && *ip == *hostIP;
  // "*.example.com", ".example.com" and "example.com" all reduce to the last form, which covers
  // the domain itself and its subdomains.
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  // The character before the suffix must be a dot, so "example.com" doesn't cover
  // "notexample.com".
  return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                           host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

// ---- headers, requests ----

std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name) {
  // The first header of that name wins. The view points into the list, so it is good only while
  // that header stays unchanged.
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Request::set(std::string_view name, std::string value) {
  // Removes all headers of that name in whatever case, so the new value is the only one left.
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

bool isTimeout(const Error& e) { return e.as<Timeout>() != nullptr || e.is(errDeadlineExceeded); }

// ---- the proxy choice ----

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return from([](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in the zero that getenv requires.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

ProxyEnvironment ProxyEnvironment::from(const Getenv& getenv) {
  auto first = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (auto v = getenv(n)) {
        // A variable that is set but blank counts as unset, and the next name is tried.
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
  // Lower-cased once here because noProxyMatches compares text exactly; proxyFor does the same to
  // the host.
  p.noProxy_ = toLower(first({"no_proxy", "NO_PROXY"}));
  for (std::string* s : {&p.http_, &p.https_}) {
    if (!s->empty() && s->find("://") == std::string::npos) *s = "http://" + *s;
  }
  return p;
}

std::string ProxyEnvironment::proxyFor(std::string_view scheme, std::string_view hostIn,
                                       int port) const {
  std::string host = toLower(hostIn);
  if (host.ends_with('.')) host.pop_back();
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // Loopback hosts are reached directly whatever the environment says, even with an empty
  // exception list.
  if (isLoopback(host)) return "";
  const std::string& proxy = equalFold(scheme, "https") ? https_ : http_;
  if (proxy.empty()) return "";
  std::string_view list = noProxy_;
  while (!list.empty()) {
    // Commas and spaces both separate, so "a, b" yields an empty entry between the two, which is
    // skipped below.
    std::size_t comma = list.find_first_of(", ");
    std::string_view entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (!entry.empty() && noProxyMatches(entry, host, port)) return "";
  }
  return proxy;
}

// ---- the client ----

struct Client::Proxies {
  std::optional<ProxyEnvironment> env;  // absent: Proxy::None
};

Client::Client(Settings settings)
    : settings_(std::move(settings)),
      transport_(detail::newTransport(settings_)),
      proxies_(std::make_unique<Proxies>()) {
  // The environment is read once, here; later changes to it don't affect this client.
  if (settings_.proxy == Proxy::FromEnvironment) proxies_->env = ProxyEnvironment::fromProcess();
}

// Defined where Proxies is a complete type, which the unique_ptr needs in order to delete it.
Client::~Client() = default;

namespace {

// Why an exchange failed, in the words of the caller's signal when that ended it.
Error innerError(const Error& backend, const StopSignal& caller, const StopSignal& exchange,
                 const Settings& settings) {
  // The caller's signal is asked first: with a total limit set, the next test could otherwise
  // report a caller's cancellation as a timeout.
  if (auto e = caller.err()) return *e;
  if (exchange.done() && settings.total) {
    return detail::timeoutError(Timeout::Kind::Total, *settings.total);
  }
  return backend;
}

Error requestError(const Request& r, const Error& inner) {
  // The inner error is kept as the cause as well as in the text, so isTimeout and other searches
  // along the chain still find it.
  return Error::withDetail(r.method + " " + quote(r.url) + ": " + inner.text(),
                           RequestError{r.method, r.url, inner}, inner);
}

// Whether the body is shorter than the answer's Content-Length said: a backend may
// take a connection closed in the middle of a body for its end.
bool endedEarly(const Request& request, const Response& r) {
  // In these cases a shorter body proves nothing: it was marked as cut off, the answer carries no
  // body, or Transfer-Encoding governs its length instead.
  if (r.truncated || request.method == "HEAD" || r.status == 204 || r.status == 304 ||
      r.header("Transfer-Encoding")) {
    return false;
  }
  auto cl = r.header("Content-Length");
  if (!cl) return false;
  std::string_view v = trimSpace(*cl);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A Content-Length that isn't a whole number makes no claim, and a body longer than stated isn't
  // reported either.
  return ec == std::errc() && p == v.data() + v.size() && r.body.size() < n;
}

// The request a redirect answer leads to.
Result<Request> redirectRequest(const Request& current, const Target& target,
                                const Response& head) {
  auto location = head.header("Location");
  if (!location) return fail("a redirect without a Location");
  auto url = resolveLocation(target, *location);
  if (!url) return fail(url.error());
  Request next;
  next.url = std::move(*url);
  next.method = current.method;
  next.headers = current.headers;
  // 307 and 308 repeat the method and body. The other codes turn a POST into a GET without a body,
  // so the headers describing that body go too; HEAD stays HEAD.
  if (head.status == 307 || head.status == 308) {
    next.body = current.body;
  } else {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    std::erase_if(next.headers, [](const Header& h) {
      return equalFold(h.name, "Content-Type") || equalFold(h.name, "Content-Length");
    });
  }
  // Credentials stay with the host they were meant for.
  auto nextTarget = crack(next.url);
  if (!nextTarget) return fail(nextTarget.error());
  if (toLower(nextTarget->host) != toLower(target.host) || nextTarget->port != target.port) {
    std::erase_if(next.headers, [](const Header& h) {
      return equalFold(h.name, "Authorization") || equalFold(h.name, "Cookie");
    });
  }
  return next;
}

}  // namespace

Result<Response> Client::send(const StopSignal& stop, Request request, BodyLimit limit) const {
  // Made once, outside the loop, so the total limit covers the whole chain of redirects rather
  // than each hop.
  StopSignal exchange = settings_.total ? stop.withTimeout(*settings_.total) : stop.child();
  // The requests whose redirects were followed, oldest first; its size is the number of redirects
  // so far.
  std::vector<Request> via;
  Request current = std::move(request);
  for (;;) {
    auto target = crack(current.url);
    if (!target) return fail(requestError(current, target.error()));
    if (auto e = exchange.err()) {
      return fail(requestError(current, innerError(*e, stop, exchange, settings_)));
    }
    // Chosen again for each hop, since a redirect can change the scheme, host or port. Empty means
    // a direct connection.
    std::string proxy;
    if (proxies_->env) proxy = proxies_->env->proxyFor(target->scheme, target->host, target->port);

    // Decided when the answer's head is in, because it decides how much body to read.
    enum class Next { Return, Follow, Fail } next = Next::Return;
    std::optional<Request> nextRequest;
    std::optional<Error> refusal;
    auto limitFor = [&](const Response& head) -> std::size_t {
      next = Next::Return;
      // Without a policy or a Location the redirect is an ordinary answer, read up to the caller's
      // own limit.
      if (!settings_.redirect || !isRedirect(head.status) || !head.header("Location")) {
        return limit(head.status);
      }
      auto r = redirectRequest(current, *target, head);
      if (!r) {
        refusal = r.error();
        next = Next::Fail;
        // No body is wanted, because the answer is about to be replaced by an error.
        return 0;
      }
      nextRequest = std::move(*r);
      // Twenty redirects are followed; the twenty-first finds twenty entries in via and is refused
      // without asking the policy.
      if (static_cast<int>(via.size()) >= kMaxRedirects) {
        refusal = Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      } else {
        // The policy sees the request about to be made and all those before it, the current one
        // included. A copy is used because via grows only when the redirect is really followed.
        std::vector<Request> so = via;
        so.push_back(current);
        refusal = settings_.redirect(*nextRequest, so);
      }
      if (!refusal) {
        next = Next::Follow;
        return kRedirectBody;
      }
      // The decision stays Return, so the caller gets the redirect answer itself with its normal
      // body limit and no error.
      if (refusal->is(errUseLastResponse)) {
        refusal.reset();
        return limit(head.status);
      }
      next = Next::Fail;
      return 0;
    };

    detail::Exchange x{current, *target, proxy, settings_.connect, settings_.responseHeader,
                       limitFor};
    // The switch below relies on limitFor having run during this call; otherwise the decision is
    // still Return.
    auto r = transport_->exchange(exchange, x);
    if (!r) return fail(requestError(current, innerError(r.error(), stop, exchange, settings_)));
    if (endedEarly(current, *r)) return fail(requestError(current, Error(detail::kClosedEarly)));
    // The address of the hop that answered, which after redirects differs from the one the caller
    // asked for.
    r->url = current.url;
    switch (next) {
      case Next::Return:
        return r;
      case Next::Fail:
        // A policy refusal names the address it refused. If the next request couldn't be built
        // there is none to name, so the current one is used.
        return fail(requestError(nextRequest ? *nextRequest : current, *refusal));
      case Next::Follow:
        // The current request must go into the history before it is replaced, so that the policy
        // sees it at the next hop.
        via.push_back(std::move(current));
        current = std::move(*nextRequest);
        break;
    }
  }
}

}  // namespace vintrel::base::http
