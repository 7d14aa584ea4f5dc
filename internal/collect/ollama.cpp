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
  ollamaPS ps;
  if (auto r = getJSON(stop, *Client, Base, "/api/ps", ps); !r) {
    out.error = "api/ps: " + Describe(r.error());
    return out;
  }

  out.reachable = true;
  if (!version.Version.empty()) out.version = std::move(version.Version);
  out.loaded.reserve(ps.Models.size());
  for (ollamaModel& m : ps.Models) {
    out.loaded.push_back({m.Name.empty() ? std::move(m.Model) : std::move(m.Name), m.Size,
                          m.SizeVRAM, std::move(m.ExpiresAt), m.ContextLength});
  }

  // The installed count is a detail: a server that can't list its models is still up.
  ollamaTags tags;
  if (getJSON(stop, *Client, Base, "/api/tags", tags)) {
    out.installed = static_cast<std::int64_t>(tags.Models.size());
  }
  return out;
}

}  // namespace vintrel::collect
