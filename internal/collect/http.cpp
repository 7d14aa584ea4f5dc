#include "internal/collect/http.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/collect/comfy.h"

namespace vintrel::collect {

using base::fail;

const base::Error errUnexpectedAnswer("unexpected answer");

namespace {

// Describe's texts are short: a report's error member has room for 200 units, and the
// platform's longer texts say nothing a user can act on past the first words.
constexpr std::size_t kDescribeBytes = 120;

std::string cut(std::string_view s) { return std::string(base::cutBytes(s, kDescribeBytes)); }

}  // namespace

base::Error newStatusError(int code) {
  return base::Error::withDetail("HTTP " + std::to_string(code), statusError{code});
}

net::Settings appSettings() {
  net::Settings s;
  s.connect = kLocalLimit;
  s.responseHeader = kLocalLimit;
  s.total = kLocalLimit;
  s.idlePerHost = 2;
  s.idleTimeout = std::chrono::seconds(30);
  s.proxy = net::Proxy::None;
  // A local server that redirects is not the one configured: its 3xx answer is the
  // result, which getJSON reports by its status.
  s.redirect = [](const net::Request&,
                  const std::vector<net::Request>&) -> std::optional<base::Error> {
    return net::errUseLastResponse;
  };
  return s;
}

std::shared_ptr<const net::Client> NewAppClient() {
  return std::make_shared<const net::Client>(appSettings());
}

base::Result<std::string> getBody(const base::StopSignal& ctx, const net::Client& client,
                                  std::string_view base, std::string_view path) {
  net::Request req;
  req.url = std::string(base::trimRight(base, "/"));
  req.url += path;
  if (auto u = base::parseURL(req.url); !u) {
    // The parser's error names the address, which may hold a password and cannot be
    // redacted when it does not parse: only the reason goes on.
    const base::URLError* d = u.error().as<base::URLError>();
    return fail(d != nullptr ? d->err : u.error());
  }
  req.set("Accept", "application/json");

  // An answer that says it is over the limit is refused before its body is read.
  net::BodyLimit limit([](int status) { return status == 200 ? kMaxAnswer : kMaxErrorBody; });
  auto answer = client.send(ctx, std::move(req), limit.wholeOrNothing());
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail(newStatusError(answer->status));
  if (answer->truncated) return fail("answer too large");
  return std::move(answer->body);
}

std::string Describe(const base::Error& err) {
  if (const statusError* s = err.as<statusError>()) return "HTTP " + std::to_string(s->code);
  if (err.is(errUnexpectedAnswer)) return "unexpected answer: is this the right port?";
  // Always the reading's own limit, whichever limit struck first.
  if (net::isTimeout(err)) return "no answer in " + std::to_string(kLocalLimit.count()) + " s";
  if (err.text().find("refused") != std::string::npos) return "connection refused";
  if (const auto* r = err.as<net::RequestError>()) return cut(r->inner.text());
  return cut(err.text());
}

std::string Describe(const base::Result<void>& r) {
  return r ? std::string() : Describe(r.error());
}

namespace {
// A record of no fields: decoding into it checks a document and keeps nothing.
struct anyRecord {
  static void jsonFields(auto&, auto&&) {}
};
}  // namespace

bool isObjectAnswer(std::string_view body) {
  anyRecord checked;
  return static_cast<bool>(base::json::decode(body, checked));
}

base::Result<comfyStatsSummary> getStats(const base::StopSignal& ctx, const net::Client& client,
                                         std::string_view base) {
  auto body = getBody(ctx, client, base, "/system_stats");
  if (!body) return fail(body.error());
  if (!isObjectAnswer(*body)) return fail(errUnexpectedAnswer);
  comfyStatsSummary out;
  comfySystem system;
  if (!base::json::decode(raw::member(*body, "system"), system)) {
    // Missing: the member isn't there, which leaves the version absent.
    if (!raw::member(*body, "system").empty()) return fail(errUnexpectedAnswer);
  }
  out.Version = std::move(system.Version);
  auto walked = decodeEach<comfyDevice>(ctx, raw::member(*body, "devices"), [&](comfyDevice&& d) {
    out.anyDevice = true;
    // ROCm builds say "cuda" too; "cpu" and "mps" report system memory as their VRAM.
    if (d.Type == "cuda" && d.TorchVRAMTotal) {
      out.VRAMBytes = out.VRAMBytes.value_or(0) + *d.TorchVRAMTotal;
    }
  });
  if (!walked) return fail(walked.error());
  return out;
}

bool Comfy::Answers(const base::StopSignal& ctx) const {
  auto stats = getStats(ctx, *Client, Base);
  if (!stats) return false;
  return (stats->Version && !stats->Version->empty()) || stats->anyDevice;
}

}  // namespace vintrel::collect
