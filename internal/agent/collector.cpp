#include "internal/agent/collector.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vintrel::agent {

report::Report Collector::Collect(const base::StopSignal& stop, report::State state) const {
  report::Report r;
  r.state = state;
  r.agent.version = Version;
  r.host = Host->Read();
  r.gpus = GPUs->Read();

  if (state == report::State::Running) {
    // The two servers are read at the same time, so a report waits for the slower one
    // only: Ollama on a task of its own, ComfyUI on this one.
    std::optional<std::jthread> ollama;
    if (Ollama && Comfy) {
      try {
        ollama.emplace([&] { r.ollama = Ollama->Read(stop); });
      } catch (const std::system_error&) {
        // No thread to be had: the servers are read one after the other.
      }
    }
    if (Comfy) r.comfy = Comfy->Read(stop);
    if (ollama) {
      ollama->join();
    } else if (Ollama) {
      r.ollama = Ollama->Read(stop);
    }
  }

  report::TimePoint now = Now ? Now()
                              : std::chrono::time_point_cast<report::TimePoint::duration>(
                                    std::chrono::system_clock::now());
  r.sentAt = report::Time(now).value_or(std::string());
  report::Bound(r);
  return r;
}

}  // namespace vintrel::agent
