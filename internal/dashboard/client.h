// The dashboard's wire protocol: pairing trades a one-time code for a bearer token, and
// each report is posted with that token. `post` tells apart the four outcomes a caller
// acts on: success, the dashboard's own refusal (an `Error` with its status), a
// redirect, and an answer that does not come from a dashboard at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stop.h"
#include "internal/net/http.h"

namespace vintrel::dashboard {

inline constexpr std::string_view kPairPath = "/api/agents/pair";
inline constexpr std::string_view kReportPath = "/api/agents/report";
// The most the dashboard takes in a request body, and the most read of an answer.
inline constexpr std::size_t kMaxBody = 65536;

// The dashboard's refusal: an answer with a status other than 200 (and not a redirect).
// It travels as the detail of a base::Error, so callers find it through any wrapping
// with err.as<dashboard::Error>().
struct Error {
  int Status = 0;
  std::string Message;
  std::vector<std::string> Issues;

  // "the dashboard answered 400: invalid report (a; b)"
  std::string text() const;
  base::Error toError() const;
};

struct PairRequest {
  std::string agentVersion;
  std::string code;
  std::string hostname;
  static void jsonFields(auto& self, auto&& field) {
    field("agentVersion", self.agentVersion);
    field("code", self.code);
    field("hostname", self.hostname);
  }
};

struct PairResponse {
  std::string token;
  std::string name;
  std::string reportPath;
  std::int64_t intervalSeconds = 0;
  static void jsonFields(auto& self, auto&& field) {
    field("token", self.token);
    field("name", self.name);
    field("reportPath", self.reportPath);
    field("intervalSeconds", self.intervalSeconds);
  }
};

struct ReportResponse {
  bool ok = false;
  std::int64_t intervalSeconds = 0;
  static void jsonFields(auto& self, auto&& field) {
    field("ok", self.ok);
    field("intervalSeconds", self.intervalSeconds);
  }
};

class Client {
 public:
  std::string Base;  // no trailing "/"
  std::shared_ptr<const net::Client> HTTP;
  std::string UserAgent;

  // Posts `request` as compact JSON to Base + path, with the bearer token unless it is
  // empty, and reads a 200 answer into `answer`. Nothing is retried or logged.
  template <class Req, class Resp>
  [[nodiscard]] base::Result<void> post(const base::StopSignal& stop, std::string_view path,
                                        std::string_view token, const Req& request,
                                        Resp& answer) const {
    auto body = base::json::encode(request);
    if (!body) return std::unexpected(body.error());
    auto got = exchange(stop, path, token, std::move(*body));
    if (!got) return std::unexpected(got.error());
    if (!base::json::decode(*got, answer)) return base::fail(errNotDashboard);
    return {};
  }

  [[nodiscard]] base::Result<PairResponse> Pair(const base::StopSignal& stop, std::string_view code,
                                                std::string_view hostname,
                                                std::string_view version) const;

  // The error of a 200 answer that is not the JSON a dashboard sends.
  static const base::Error errNotDashboard;

 private:
  // Sends the body and returns the whole body of a 200 answer; every other outcome is an
  // error.
  base::Result<std::string> exchange(const base::StopSignal& stop, std::string_view path,
                                     std::string_view token, std::string body) const;
};

// The HTTP settings of the dashboard protocol: 10 s for a whole exchange, redirects
// never followed, proxies from the environment.
net::Settings httpSettings();

// A client for the dashboard at `base`, which may end in slashes.
Client New(std::string_view base, std::string_view version);

}  // namespace vintrel::dashboard
