#include "internal/collect/ollama.h"

#include <utility>

#include "internal/collect/http.h"

namespace vintrel::collect {

report::Ollama Ollama::Read(const base::StopSignal& ctx) const {
  // One deadline for all three requests, so the whole reading takes at most about 2 s.
  const base::StopSignal stop = ctx.withTimeout(kLocalLimit);
  report::Ollama out;

  ollamaVersion version;
  if (auto r = getJSON(stop, *Client, Base, "/api/version", version); !r) {
    out.error = Describe(r.error());
    return out;
  }
  // Every model of "/api/ps" is checked, and only those a report holds are kept.
  std::vector<report::Model> loaded;
  auto models = [&](const std::string& body) -> base::Result<void> {
    if (!isObjectAnswer(body)) return std::unexpected(errUnexpectedAnswer);
    return decodeEach<ollamaModel>(stop, raw::member(body, "models"), [&](ollamaModel&& m) {
      if (loaded.size() >= report::Limits::loaded) return;
      loaded.push_back({m.Name.empty() ? std::move(m.Model) : std::move(m.Name), m.Size, m.SizeVRAM,
                        std::move(m.ExpiresAt), m.ContextLength});
    });
  };
  auto body = getBody(stop, *Client, Base, "/api/ps");
  base::Result<void> ps = body ? models(*body) : std::unexpected(body.error());
  if (!ps) {
    out.error = "api/ps: " + Describe(ps.error());
    return out;
  }

  out.reachable = true;
  if (!version.Version.empty()) out.version = std::move(version.Version);
  out.loaded = std::move(loaded);

  // The installed count is a detail: a server that can't list its models is still up.
  ollamaTags tags;
  if (getJSON(stop, *Client, Base, "/api/tags", tags)) {
    out.installed = static_cast<std::int64_t>(tags.Models.size());
  }
  return out;
}

}  // namespace vintrel::collect
