#include "internal/base/url.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace vintrel::base {
namespace {

// Which part of an address a text is escaped for or read from; each allows a
// different set of characters unescaped.
enum class Mode { Path, Host, Zone, UserPassword, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool in(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c) || in("-_.~", c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // A host's sub-delimiters, plus ":" for the port and brackets for IPv6 literals.
    // < > and " cannot be %-escaped in a host, so they are written as they are and
    // refused by the parser.
    if (in("!$&'()*+,;=:[]<>\"", c)) return false;
  }
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::Path:
        return c == '?';
      case Mode::UserPassword:
        // ":" separates the name from the password, so a name keeps it escaped.
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::Fragment:
        return false;
      default:
        return true;
    }
  }
  return !(mode == Mode::Fragment && in("!()*", c));
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes %HH escapes, refusing malformed ones; in a host only bytes from 0x80 up may
// be escaped (and "%25", the percent that starts an IPv6 zone), and a host refuses
// ASCII characters that would need escaping.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      auto h = static_cast<unsigned char>(s[i + 1]), l = static_cast<unsigned char>(s[i + 2]);
      if (!isHex(h) || !isHex(l)) return fail("invalid URL escape " + quote(s.substr(i, 3)));
      auto v = static_cast<unsigned char>(unhex(h) << 4 | unhex(l));
      if (mode == Mode::Host && unhex(h) < 8 && s.substr(i, 3) != "%25") {
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      if (mode == Mode::Zone && s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 &&
          (shouldEscape(v, Mode::Host) || in("<>\"", v))) {
        // A zone may be escaped, but only into bytes it could hold as they are (those
        // from 0x80 up among them: they are printed escaped; not < > and ", which are
        // printed as they are and refused) and the space that Windows puts in interface
        // names.
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Whether `s` is a valid escaped writing for `mode`: it may keep the sub-delimiters
// (and brackets) that the usual escaping would escape.
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!in("!$&'()*+,;=:@[]%", c) && shouldEscape(c, mode)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && !in("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

// Empty, or ":" and digits only (":" alone means no port).
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The dotted-quad tail of an IPv6 literal: four decimal numbers up to 255, without
// leading zeros.
bool validIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// RFC 4291's text forms: eight groups of up to four hex digits, one "::" standing for
// at least one group of zeros, and optionally a dotted quad in place of the last two.
bool validIPv6(std::string_view s) {
  int groups = 0;
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && isHex(static_cast<unsigned char>(s[n]))) ++n;
    if (n < s.size() && s[n] == '.') {
      // A dotted quad ends the address.
      if (groups > 6 || !validIPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single ":" at the end
    }
    if (groups > 8) return false;
  }
  return ellipsis ? groups < 8 : groups == 8;
}

// The host part of an authority, checked and with its escapes decoded.
Result<std::string> parseHost(std::string_view host) {
  // These are left unescaped when a host is printed, so they reach here as they are;
  // no host name holds them.
  if (std::size_t bad = host.find_first_of("<>\""); bad != std::string_view::npos) {
    return fail("invalid character " + quote(host.substr(bad, 1)) + " in host name");
  }
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quote(colonPort) + " after host");
    }
    std::string_view literal = host.substr(1, close - 1);
    std::string_view zone;
    if (std::size_t z = literal.find("%25"); z != std::string_view::npos) {
      zone = literal.substr(z);
      literal = literal.substr(0, z);
    }
    auto addr = unescape(literal, Mode::Host);
    if (!addr) return fail(addr.error());
    std::string zoneText;
    if (!zone.empty()) {
      auto zoned = unescape(zone, Mode::Zone);
      if (!zoned) return fail(zoned.error());
      zoneText = *zoned;
    }
    if (!validIPv6(*addr) || zoneText == "%") {
      return fail("invalid IPv6 address " + quote(host.substr(0, close + 1)) + " in host");
    }
    return "[" + *addr + zoneText + "]" + std::string(colonPort);
  }
  std::string_view name = host;
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quote(colonPort) + " after host");
    }
    name = host.substr(0, colon);
  }
  // Colons and brackets belong only to a port and to an IPv6 literal in brackets.
  if (std::size_t bad = name.find_first_of(":[]"); bad != std::string_view::npos) {
    return fail("invalid character " + quote(name.substr(bad, 1)) + " in host name");
  }
  return unescape(host, Mode::Host);
}

Result<void> parseAuthority(std::string_view authority, URL& url) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return fail("invalid userinfo");
  UserInfo user;
  std::size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Mode::UserPassword);
    // The faulty escape would quote part of the password.
    if (!password) return fail("invalid URL escape in the password");
    user.password = std::move(*password);
    user.hasPassword = true;
  }
  url.user = std::move(user);
  return {};
}

// Splits off a leading "scheme:". A text whose first character cannot begin a scheme,
// or that holds a character no scheme may have before any ":", has no scheme.
Result<std::string_view> getScheme(std::string_view text, std::string_view& rest) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      rest = text.substr(i + 1);
      return text.substr(0, i);
    }
    break;
  }
  rest = text;
  return std::string_view{};
}

// Whether `u` is a relative reference with nothing before its path, so that the path's
// own first characters decide how the text reads.
bool pathLeads(const URL& u) {
  return u.scheme.empty() && u.opaque.empty() && u.host.empty() && !u.user;
}

// Whether an escaped path, written first, would read as something else: "//" as the
// start of a host ("///" still reads as a path), a colon in the first segment as the
// end of a scheme.
bool readsAstray(std::string_view p) {
  if (p.starts_with("//")) return !p.starts_with("///");
  return p.substr(0, p.find('/')).find(':') != std::string_view::npos;
}

// The usual escaping of the path of `u` (see URL::escapedPath).
std::string usualPath(const URL& u) {
  std::string p = escape(u.path, Mode::Path);
  if (!pathLeads(u) || !readsAstray(p)) return p;
  if (p.starts_with("//")) return "/%2F" + p.substr(2);
  std::size_t end = std::min(p.find('/'), p.size());
  std::string out;
  for (std::size_t i = 0; i < end; ++i) out += p[i] == ':' ? std::string("%3A") : p.substr(i, 1);
  return out + p.substr(end);
}

Result<void> setPath(URL& url, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return fail(path.error());
  url.path = std::move(*path);
  url.rawPath = usualPath(url) == p ? std::string() : std::string(p);
  return {};
}

// The password part of an address's text replaced, without parsing it (see redactURL).
std::string redactText(std::string_view text) {
  std::size_t start = text.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else if (text.starts_with("//")) {
    start = 2;
  } else {
    return std::string(text);
  }
  std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  std::string_view authority = text.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

Result<void> setFragment(URL& url, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return fail(frag.error());
  url.fragment = std::move(*frag);
  url.rawFragment = escape(url.fragment, Mode::Fragment) == f ? std::string() : std::string(f);
  return {};
}

// Everything but the fragment.
Result<URL> parseReference(std::string_view text) {
  URL url;
  if (text == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  auto scheme = getScheme(text, rest);
  if (!scheme) return fail(scheme.error());
  url.scheme = toLowerASCII(*scheme);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme ("mailto:a@b") is opaque.
      url.opaque = std::string(rest);
      return url;
    }
    // A relative path whose first segment holds a colon would read as a scheme
    // ("localhost:8080"), so it is refused rather than guessed at.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = parseAuthority(authority, url); !r) return fail(r.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }
  if (auto r = setPath(url, rest); !r) return fail(r.error());
  return url;
}

// Removes dot segments from the merged path (RFC 3986 section 5.2.4) the way the
// reference resolution needs it: the result begins with "/" unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    std::size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view{}
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last segment written, never going above the root.
      std::size_t last = dst.rfind('/');
      if (last == 0) {
        dst = "/";
        first = true;
      } else {
        dst.resize(last);
      }
      continue;
    }
    if (!first) dst += '/';
    dst += elem;
    first = false;
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string UserInfo::toString() const {
  std::string out = escape(username, Mode::UserPassword);
  if (hasPassword) {
    out += ':';
    out += escape(password, Mode::UserPassword);
  }
  return out;
}

std::string URL::hostname() const {
  std::string_view h = host;
  if (std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  if (std::size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path) &&
      !(pathLeads(*this) && readsAstray(rawPath))) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return usualPath(*this);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::requestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = escapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // A relative reference's escaped path already reads as a path (see escapedPath).
    std::string p = escapedPath();
    // After a scheme and without a host, a path beginning "//" would read as a host: an
    // empty host is written before it.
    bool pathLikeHost = host.empty() && !user && p.starts_with("//");
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user) || pathLikeHost) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) out += user->toString() + "@";
        if (!host.empty()) out += escape(host, Mode::Host);
      }
    }
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

std::string URL::redacted() const {
  if (!user || !user->hasPassword) return toString();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.toString();
}

Error urlError(std::string op, std::string url, Error inner) {
  // Not parsed again: this is how a failed parse reports itself.
  std::string text = op + " " + quote(redactText(url)) + ": " + inner.text();
  return Error::withDetail(std::move(text), URLError{std::move(op), std::move(url), inner}, inner);
}

std::string redactURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return redactText(text);
  if (u->user && u->user->hasPassword) return u->redacted();
  return std::string(text);
}

Result<URL> parseURL(std::string_view text) {
  // Control bytes have no place anywhere in an address, the fragment included.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail(urlError("parse", std::string(text), Error("invalid control character in URL")));
    }
  }
  std::size_t hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  auto url = parseReference(before);
  if (!url) return fail(urlError("parse", std::string(before), url.error()));
  if (hash != std::string_view::npos) {
    if (auto r = setFragment(*url, text.substr(hash + 1)); !r) {
      return fail(urlError("parse", std::string(text), r.error()));
    }
  }
  return url;
}

URL resolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // Absolute or scheme-relative: only the dot segments of its own path go.
    (void)setPath(url, resolvePath(ref.escapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    url.forceQuery = base.forceQuery;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.rawFragment = base.rawFragment;
    }
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  url.host = base.host;
  url.user = base.user;
  url.omitHost = base.omitHost;
  (void)setPath(url, resolvePath(base.escapedPath(), ref.escapedPath()));
  return url;
}

Result<URL> resolve(const URL& base, std::string_view reference) {
  auto ref = parseURL(reference);
  if (!ref) return fail(ref.error());
  return resolveReference(base, *ref);
}

}  // namespace vintrel::base
