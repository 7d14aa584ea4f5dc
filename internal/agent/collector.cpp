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
    // only: Ollama on the worker kept for it (or, when that is busy, on a thread of this
    // report's own), ComfyUI on this thread.
    auto readOllama = [&] { r.ollama = Ollama->Read(stop); };
    std::optional<Worker::Ticket> beside;
    std::optional<std::jthread> ownThread;
    if (Ollama && Comfy) {
      if (Beside) beside = Beside->start(readOllama);
      if (!beside) {
        try {
          ownThread.emplace(readOllama);
        } catch (const std::system_error&) {
          // No thread to be had: the servers are read one after the other.
        }
      }
    }
    if (Comfy) r.comfy = Comfy->Read(stop);
    if (beside) {
      Beside->wait(*beside);
    } else if (ownThread) {
      ownThread->join();
    } else if (Ollama) {
      readOllama();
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
