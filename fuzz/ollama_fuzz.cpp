// The Ollama reader on hostile answers: the input's NUL-separated parts are the answers
// to "/api/version", "/api/ps" and "/api/tags" in turn (see answers.h for a status in
// front). The section never claims more than the answers held, and it always bounds
// and writes.
#include <cstdint>
#include <memory>

#include "fuzz/answers.h"
#include "fuzz/fuzz.h"
#include "fuzz/section_check.h"
#include "internal/base/stop.h"
#include "internal/collect/http.h"
#include "internal/collect/ollama.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const net::Client> client = collect::NewAppClient();
  std::vector<fuzz::Answer> answers;
  for (std::string_view part : fuzz::split(fuzz::bytes(data, size), 3)) {
    answers.push_back(fuzz::answerOf(part));
  }
  const std::vector<fuzz::Answer> given = answers;
  fuzz::serve(std::move(answers));

  collect::Ollama o{"http://127.0.0.1:11434/", client};
  report::Ollama s = o.Read(base::StopSignal());

  const auto& paths = fuzz::requested();
  fuzz::check(!paths.empty() && paths[0] == "/api/version", "the version is asked first");
  if (s.reachable) {
    fuzz::check(!s.error, "a reachable server has no error");
    fuzz::check(paths.size() == 3 && paths[1] == "/api/ps" && paths[2] == "/api/tags",
                "a reachable server is asked for its version, models and tags");
    // Every loaded model takes at least "{}" of the answer.
    fuzz::check(s.loaded.size() <= given[1].body.size() / 2, "more models than the answer held");
    fuzz::check(!s.version || !s.version->empty(), "an empty version is no version");
  } else {
    fuzz::check(s.error && !s.error->empty(), "an unreachable server says why");
    fuzz::check(s.loaded.empty() && !s.installed && !s.version,
                "an unreachable server has no readings");
  }

  report::Report r;
  r.sentAt = "2026-12-21T10:00:00Z";
  r.ollama = std::move(s);
  fuzz::checkBounded(r);
  return 0;
}
