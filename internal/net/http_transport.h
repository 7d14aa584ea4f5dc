// What the HTTP client asks of a backend (libcurl natively, WinHTTP on Windows): one
// request and its answer, never following a redirect. Only http.cpp and the backends
// include this.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/net/http.h"

namespace vintrel::net::detail {

// Where a request goes, taken apart once by the portable code.
struct Target {
  std::string scheme;     // "http" or "https"
  std::string host;       // without brackets: "127.0.0.1", "::1", "example.com"
  int port = 0;           // always set: 80 or 443 when the address gives none
  std::string authority;  // host and port as in the address, without user information
  std::string pathQuery;  // "/", "/api/x?y=1": never empty, never a fragment
  // scheme "://" authority pathQuery: the address the backend requests.
  std::string url() const { return scheme + "://" + authority + pathQuery; }
};

struct Exchange {
  const Request& request;
  Target target;
  std::string proxy;  // "http://host:port", or empty for a direct connection
  // With no proxy: the environment had no say, so the machine's own proxy setting may
  // serve (WinHTTP's); false means direct whatever the machine says.
  bool machineProxy = false;
  std::optional<Duration> connect;
  std::optional<Duration> responseHeader;
  // Asked once the answer's status and headers are in: how many bytes of its body to
  // keep. The backend reads one byte more to tell "more than that" apart; kNoBody: none
  // is read, and the answer is truncated.
  std::function<std::size_t(const Response& head)> limit;
};

inline constexpr std::size_t kNoBody = static_cast<std::size_t>(-1);

// The length a body without a transfer coding has, from its Content-Length; absent when
// the answer has no such length.
std::optional<std::size_t> declaredLength(const Request& request, const Response& r);

class Transport {
 public:
  virtual ~Transport() = default;
  // The inner error on failure (the caller adds method and address): the stop signal's
  // error when it ended the exchange, a Timeout detail for the connect and header
  // limits, a text with "refused" for a refused connection.
  virtual base::Result<Response> exchange(const base::StopSignal& stop, const Exchange& x) = 0;
};

// The platform's backend (http_posix.cpp or http_windows.cpp).
std::unique_ptr<Transport> newTransport(const Settings& settings);

// Error texts the backends share, so both word the same failures alike.
base::Error timeoutError(Timeout::Kind kind, Duration limit);
extern const char* const kRefused;      // "connection refused"
extern const char* const kClosedEarly;  // the connection closed in the middle of the answer
extern const char* const kNoAnswer;     // the connection closed before any answer
extern const char* const kReset;        // "the connection was reset"
// A TLS handshake that failed, most often because the server speaks plain HTTP.
base::Error secureConnectError(const Target& target);

}  // namespace vintrel::net::detail
