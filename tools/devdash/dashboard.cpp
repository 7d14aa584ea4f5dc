/*
 * Answers the agent's pairing and report requests with a status and a JSON body, and makes the
 * codes that pairing uses up. newCode stores a code as its digest, and pair looks it up by the
 * same digest and hands out a token, of which the store gets the id and the secret's digest.
 * report checks header, token, PC and pause before it looks at the body, then stores the report
 * and adds it to the load history. That history lives in memory, so the constructor rebuilds it
 * from the store. A failing store gives a 500, a faulty request a 4xx.
 */
#include "tools/devdash/dashboard.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "tools/devdash/check.h"
#include "tools/devdash/secrets.h"

namespace vintrel::devdash {

namespace {

using Json = nlohmann::ordered_json;

Answer answer(int status, const Json& body) { return Answer{status, body.dump()}; }

Answer refuse(int status, std::string_view error, const std::vector<std::string>& issues = {}) {
  return Answer{status, errorBody(error, issues)};
}

Answer failure(const base::Error& e) { return refuse(500, e.text()); }

// The three texts of a pairing request, or the issues that keep it from being one.
struct PairRequest {
  std::string agentVersion, code, hostname;
  std::vector<std::string> issues;
};

// The three texts count only when `issues` comes back empty. A body that isn't a JSON object stops
// the reading at once; other faults are gathered so that one answer names them together.
PairRequest readPairRequest(std::string_view body) {
  PairRequest out;
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception& e) {
    out.issues.push_back(e.what());
    return out;
  }
  if (!doc.is_object()) {
    out.issues.push_back("the request should be an object");
    return out;
  }
  static constexpr std::string_view kNames[] = {"agentVersion", "code", "hostname"};
  std::string* targets[] = {&out.agentVersion, &out.code, &out.hostname};
  // The highest place in kNames seen so far. With "code" before "agentVersion", code sets it to 1,
  // then agentVersion is found at 0, below it, and is reported as belonging before "code".
  std::size_t last = 0;
  for (const auto& [key, value] : doc.items()) {
    std::size_t i = 0;
    while (i < 3 && kNames[i] != key) ++i;
    if (i == 3) {
      out.issues.push_back(key + ": not a member of a pairing request");
      continue;
    }
    if (i < last)
      out.issues.push_back(key + ": out of order: it goes before " + std::string(kNames[last]));
    last = std::max(last, i);
    // A member of the wrong type is still present, so the loop below doesn't call it missing as
    // well.
    if (!value.is_string()) {
      out.issues.push_back(key + ": should be text");
      continue;
    }
    *targets[i] = value.get<std::string>();
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!doc.contains(std::string(kNames[i]))) {
      out.issues.push_back(std::string(kNames[i]) + ": missing");
    }
  }
  if (out.issues.empty()) {
    if (!isCode(out.code)) {
      out.issues.push_back(
          "code: should be four letters or digits, a hyphen and four more, "
          "in upper case");
    }
    // Counted in UTF-16 units, so a character outside the basic plane takes two: 20 of them fit,
    // 21 don't. The host name below is counted in bytes.
    if (utf16Length(out.agentVersion) > 40) {
      out.issues.push_back("agentVersion: more than 40 UTF-16 units");
    }
    if (out.hostname.size() > 255) out.issues.push_back("hostname: more than 255 bytes");
  }
  return out;
}

}  // namespace

std::string errorBody(std::string_view error, const std::vector<std::string>& issues) {
  Json j = Json::object();
  j["error"] = error;
  j["issues"] = issues;
  return j.dump();
}

Dashboard::Dashboard(std::unique_ptr<Store> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
  // The history is for looking at: a store that can't be read here leaves it empty, and
  // the same fault shows at the first request that needs the store.
  Seconds since = now() - History::kSpan;
  auto pcs = store_->pcs();
  if (!pcs) return;
  for (const auto& pc : *pcs) {
    // The store's own limit bounds this too: 100 reports at 10 s apart bring back about 1000 s of
    // the hour.
    auto kept = store_->reports(pc.id, options_.keepReports);
    if (!kept) continue;
    // The store lists the newest first, so going backwards adds samples in the order live reports
    // would.
    for (auto it = kept->rbegin(); it != kept->rend(); ++it) {
      if (it->receivedAt >= since) history_.add(pc.id, sampleOf(it->receivedAt, it->body));
    }
  }
}

Seconds Dashboard::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<NewCode> Dashboard::newCode(const CodeRequest& request) {
  Seconds now = this->now();
  auto waiting = store_->codes(now);
  if (!waiting) return std::unexpected(waiting.error());
  if (static_cast<std::size_t>(*waiting) >= options_.maxCodes) {
    return base::fail("there are " + std::to_string(*waiting) +
                      " pairing codes waiting already: use one, or let them expire");
  }
  if (request.pc) {
    auto pc = store_->pc(*request.pc);
    if (!pc) return std::unexpected(pc.error());
    if (!*pc) return base::fail("there is no PC " + std::to_string(*request.pc));
  }
  std::string code;
  if (request.code) {
    if (!isCode(*request.code)) {
      return base::fail(
          "a pairing code is four letters or digits, a hyphen and four more, in "
          "upper case, not " +
          base::quote(*request.code));
    }
    code = *request.code;
  } else {
    // Qualified, because inside this member function a plain newCode would find the member itself.
    auto made = devdash::newCode();
    if (!made) return std::unexpected(made.error());
    code = std::move(*made);
  }
  Seconds valid = request.validSeconds.value_or(options_.codeSeconds);
  if (valid <= 0) return base::fail("a pairing code must be valid for at least a second");
  CodeRecord record{sha256(code), now + valid, request.pc, request.name, request.intervalSeconds};
  if (auto r = store_->addCode(record); !r) return std::unexpected(r.error());
  return NewCode{std::move(code), record.expiresAt};
}

Answer Dashboard::pair(std::string_view body) {
  PairRequest req = readPairRequest(body);
  if (!req.issues.empty()) return refuse(400, "invalid pairing request", req.issues);
  // Made before the store sees the code, so a failure here doesn't use the code up.
  auto token = newToken();
  if (!token) return failure(token.error());
  Pairing p{req.hostname,          req.agentVersion,         token->id,
            sha256(token->secret), options_.intervalSeconds, now()};
  auto pc = store_->pair(sha256(req.code), p);
  if (!pc) return failure(pc.error());
  if (!*pc) {
    return refuse(400,
                  "unknown pairing code: it may have been used or have expired; make a new one");
  }
  Json j = Json::object();
  j["token"] = token->text();
  // Name and interval come from the stored PC, not from the request: a second "studio-pc" is told
  // "studio-pc (2)", and a code made with its own interval passes that on.
  j["name"] = (*pc)->name;
  j["reportPath"] = kReportPath;
  j["intervalSeconds"] = (*pc)->intervalSeconds;
  return answer(200, j);
}

base::Result<std::int64_t> Dashboard::revokeToken(std::string_view tokenOrID) {
  if (auto t = parseToken(tokenOrID)) return store_->revokeToken(t->id);
  return store_->revokeToken(std::string(tokenOrID));
}

Answer Dashboard::report(std::string_view authorization, std::string_view body) {
  // "Bearer" is matched without regard to case, as HTTP's schemes are.
  std::string_view text = base::trimSpace(authorization);
  if (text.empty()) return refuse(401, "no token: pair this PC first");
  constexpr std::string_view kScheme = "bearer ";
  if (text.size() <= kScheme.size() ||
      !base::equalFoldASCII(text.substr(0, kScheme.size()), kScheme)) {
    return refuse(401, "the Authorization header should hold \"Bearer\" and the token");
  }
  auto token = parseToken(base::trimSpace(text.substr(kScheme.size())));
  if (!token) return refuse(401, "unknown token");
  auto record = store_->token(token->id);
  if (!record) return failure(record.error());
  // The digest is compared even for a revoked token, so the two take the same time.
  if (!*record || !sameDigest((*record)->digest, sha256(token->secret)) || (*record)->revoked) {
    return refuse(401, "unknown token");
  }
  auto pc = store_->pc((*record)->pc);
  if (!pc) return failure(pc.error());
  if (!*pc) return refuse(401, "unknown token");
  if ((*pc)->paused) return refuse(403, "this PC is paused");

  ReportCheck check = checkReport(body);
  if (!check.ok()) return refuse(400, check.error, check.issues);
  // The time of receipt by this clock, which the history goes by; sentAt is the agent's own time
  // and is stored beside it.
  Seconds at = now();
  if (auto r = store_->addReport((*pc)->id, at, std::string(body),
                                 {check.sentAt, check.state, check.hostname, check.agentVersion},
                                 options_.keepReports);
      !r) {
    return failure(r.error());
  }
  history_.add((*pc)->id, sampleOf(at, body));
  Json j = Json::object();
  j["ok"] = true;
  // A changed interval reaches the agent this way, with the answer to its next accepted report.
  j["intervalSeconds"] = (*pc)->intervalSeconds;
  return answer(200, j);
}

}  // namespace vintrel::devdash
