// The check every reader's section must pass: in a report, Bound holds it to every
// limit and rule, and the writer's text of it says exactly what the bounded report holds.
#pragma once

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/report/report.h"
#include "internal/report/report_fuzzing.h"

namespace vintrel::fuzz {

inline void checkBounded(const report::Report& in) {
  report::Report out = in;
  report::Bound(out);
  std::vector<std::string> problems = report::fuzzing::Checker().check(in, out);
  auto json = base::json::encode(out);
  if (!json) {
    problems.push_back("not written: " + json.error().text());
  } else {
    if (json->size() >= 65536) problems.push_back("written report too large");
    for (std::string& p : report::fuzzing::JSONMatcher().match(out, *json)) {
      problems.push_back(p);
    }
  }
  failAll(problems);
}

}  // namespace vintrel::fuzz
