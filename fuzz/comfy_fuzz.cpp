// The ComfyUI reader on hostile answers: the input's NUL-separated parts answer
// "/system_stats", "/queue" and "/history" of a first reading, then those of a second
// one a minute later by the same reader (see answers.h for a status in front). Both
// sections always bound and write, and a job seen running in both keeps its start.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "fuzz/answers.h"
#include "fuzz/fuzz.h"
#include "fuzz/section_check.h"
#include "internal/base/stop.h"
#include "internal/collect/comfy.h"
#include "internal/collect/http.h"

using namespace vintrel;

namespace {

report::Comfy readOnce(collect::Comfy& c, std::vector<std::string_view> parts) {
  std::vector<fuzz::Answer> answers;
  for (std::string_view p : parts) answers.push_back(fuzz::answerOf(p));
  fuzz::serve(std::move(answers));
  report::Comfy s = c.Read(base::StopSignal());
  if (s.reachable) {
    fuzz::check(!s.error, "a reachable server has no error");
    fuzz::check(s.pending >= 0, "a negative count of waiting jobs");
  } else {
    fuzz::check(s.error && !s.error->empty(), "an unreachable server says why");
    fuzz::check(s.running.empty() && s.recent.empty() && s.pending == 0 && !s.vramBytes,
                "an unreachable server has no readings");
  }
  for (const report::Finished& f : s.recent) {
    fuzz::check(f.outputs >= 0, "a negative count of outputs");
  }
  report::Report r;
  r.sentAt = "2026-12-21T10:00:00Z";
  r.comfy = s;
  fuzz::checkBounded(r);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const net::Client> client = collect::NewAppClient();
  std::vector<std::string_view> parts = fuzz::split(fuzz::bytes(data, size), 6);
  parts.resize(6);

  report::TimePoint now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 21);
  collect::Comfy c("http://127.0.0.1:8188", client, [&] { return now; });
  report::Comfy first = readOnce(c, {parts.begin(), parts.begin() + 3});
  now += std::chrono::minutes(1);
  report::Comfy second = readOnce(c, {parts.begin() + 3, parts.end()});

  if (first.reachable && second.reachable) {
    std::map<std::string, std::optional<std::string>> started;
    for (const report::Job& j : first.running) started.emplace(j.id, j.startedAt);
    for (const report::Job& j : second.running) {
      auto it = started.find(j.id);
      if (it != started.end() && it->second) {
        fuzz::check(j.startedAt == it->second, "job " + j.id + " changed its start");
      }
    }
  }
  return 0;
}
