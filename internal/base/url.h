// Addresses: parsing and printing URLs and resolving references against a base (RFC
// 3986), for the addresses users type, the ones a release server lists and the ones a
// redirect points to. Relative references parse too: a bare "example.com" is a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vintrel::base {

// The user information of an address: a name and, when `hasPassword`, a password
// (which may be empty, as in "name:@host"). Both are kept decoded.
struct UserInfo {
  std::string username;
  std::string password;
  bool hasPassword = false;

  // "name" or "name:password", escaped as they go into an address.
  std::string toString() const;
  bool operator==(const UserInfo&) const = default;
};

// A parsed address. The parts are kept as the parser found them: a scheme in lower
// case, the host as written with its port, and the path and fragment decoded with
// the text as written kept beside them when it was escaped in an unusual way, so that
// printing gives back what was read.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  // What follows "scheme:" when it does not begin with "/" ("mailto:a@b" keeps
  // "a@b"); then there is no host and no path.
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;  // with the port as written: "127.0.0.1:11434", "[::1]:8080"
  std::string path;  // decoded
  // The path as written, kept only when it differs from the usual escaping of `path`
  // ("/a%2Fb" is path "/a/b" with this raw path). Use escapedPath() to read it.
  std::string rawPath;
  bool omitHost = false;    // "file:/x": a scheme and a path with no "//" between
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // as written, without the "?"
  std::string fragment;     // decoded, without the "#"
  std::string rawFragment;  // as written, when unusual (as with rawPath)

  // The host without the port and without an IPv6 literal's brackets.
  std::string hostname() const;
  // The digits after the host's last ":", or empty.
  std::string port() const;
  // The path in escaped form: rawPath when it is a valid writing of path, else the
  // usual escaping of path. For a relative reference with nothing before its path, the
  // usual escaping keeps the path a path: a second slash of a leading "//" becomes
  // "%2F" (else a host would begin), and colons in the first segment become "%3A" (else
  // a scheme would).
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // What an HTTP request line names: the escaped path ("/" when empty) and the query.
  std::string requestURI() const;
  bool isAbs() const { return !scheme.empty(); }

  // The address as text; parsing it gives this URL back.
  std::string toString() const;
  // toString() with any password replaced by "xxxxx", for messages and logs.
  std::string redacted() const;

  bool operator==(const URL&) const = default;
};

// What a failed operation on an address carries as its detail: the operation ("parse",
// or a request method such as "Get"), the address and the inner error. Its text is
// op, a space, the quoted address, a colon, a space and the inner error's text.
struct URLError {
  std::string op;
  std::string url;
  Error err;
};
// An error with that text that carries a URLError and wraps `inner`. The text names the
// address as redactURL gives it; the record keeps it as it was.
Error urlError(std::string op, std::string url, Error inner);

// An address as a message or a log may show it: URL::redacted() of it when it parses;
// otherwise the text with whatever lies between the user's name and the last "@" of
// its authority replaced by "xxxxx", since a text that does not parse may still hold a
// password.
std::string redactURL(std::string_view text);

// Parses an absolute address or a relative reference. Errors read like
// `parse "http://x y": invalid character " " in host name` and carry a URLError.
[[nodiscard]] Result<URL> parseURL(std::string_view text);

// The reference resolved against `base` (RFC 3986 section 5.2): an absolute reference
// stands alone, "//host/p" takes the base's scheme, "/p" also its host, "p" or "../p"
// is merged with the base's path and its dot segments removed, and "?q" keeps the base's
// path. An empty reference, or only "#f", keeps the base's query (and its fragment when
// the reference has none).
URL resolveReference(const URL& base, const URL& ref);
// Parses `reference` and resolves it; fails only when the reference does not parse.
[[nodiscard]] Result<URL> resolve(const URL& base, std::string_view reference);

}  // namespace vintrel::base
