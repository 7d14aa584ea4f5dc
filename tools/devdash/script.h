// Scripted answers: what the control endpoint tells the agent's endpoints to do to the
// next requests instead of (or before) answering them properly, so that a test can
// show the agent a refusal, a failing or stalling dashboard, a redirect or garbage.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::devdash {

enum class Endpoint { Any, Pair, Report };

struct Scripted {
  Endpoint endpoint = Endpoint::Any;
  std::int64_t times = 1;   // how many requests it answers
  double stallSeconds = 0;  // waited before answering (or before the proper answer)
  bool answers = false;     // false: only stalls, then the request is handled
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads one entry of the control endpoint's JSON:
//   {"endpoint": "report" | "pair" | "any", "times": 3, "stallSeconds": 12,
//    "status": 429, "error": "slow down", "issues": ["..."],   (a refusal's JSON)
//    "json": <any value>,          (that value as the body)
//    "body": "text", "contentType": "text/plain",   (a body as it is)
//    "garbage": true,              (200 and bytes that are no JSON)
//    "redirect": "https://elsewhere.example/",   (302, or the status given)
//    "headers": {"Retry-After": "30"}}
// An entry with none of status, error, json, body, garbage and redirect only stalls.
[[nodiscard]] base::Result<Scripted> parseScripted(std::string_view json);
// A list of entries, or one.
[[nodiscard]] base::Result<std::vector<Scripted>> parseScript(std::string_view json);

// The entry as JSON, for showing what is still to come.
std::string describe(const Scripted& s);

// The entries waiting, first come first served. Safe from several threads.
class Script {
 public:
  void add(std::vector<Scripted> entries);
  // The first entry for this endpoint (or any), counted as used once.
  std::optional<Scripted> take(Endpoint e);
  void clear();
  std::vector<Scripted> pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<Scripted> entries_;
};

}  // namespace vintrel::devdash
