/*
 * Reduces a report body to one load sample and keeps a time-ordered queue of samples per PC behind
 * one mutex. A reader gets a copy, which later additions can't change. The one-hour limit is
 * applied twice: on adding, against the new sample's time, and on reading, against the caller's
 * clock, so a PC that has gone silent still ages out of the plot.
 */
#include "tools/devdash/history.h"

#include <nlohmann/json.hpp>

namespace vintrel::devdash {

Sample sampleOf(Seconds at, std::string_view body) {
  Sample s{.at = at};
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return s;
  auto host = doc.find("host");
  if (host != doc.end() && host->is_object()) {
    auto cpu = host->find("cpuPercent");
    if (cpu != host->end() && cpu->is_number()) s.cpu = cpu->get<double>();
  }
  auto gpus = doc.find("gpus");
  if (gpus != doc.end() && gpus->is_array()) {
    double sum = 0;
    int n = 0;
    for (const auto& g : *gpus) {
      if (!g.is_object()) continue;
      auto load = g.find("loadPercent");
      if (load == g.end() || !load->is_number()) continue;
      sum += load->get<double>();
      ++n;
    }
    // Dividing by n, not the array's size, leaves out GPUs without a figure: 90, null and 30 give
    // 60.
    if (n > 0) s.gpu = sum / n;
  }
  return s;
}

void History::add(std::int64_t pc, Sample s) {
  std::lock_guard lock(mu_);
  auto& kept = byPC_[pc];
  if (!kept.empty() && s.at < kept.back().at) return;
  kept.push_back(s);
  // The front is the oldest sample, since times that go backwards were refused above.
  while (!kept.empty() && (kept.front().at < s.at - kSpan || kept.size() > kMaxSamples)) {
    kept.pop_front();
  }
}

std::vector<Sample> History::samples(std::int64_t pc, Seconds now) const {
  std::lock_guard lock(mu_);
  auto it = byPC_.find(pc);
  if (it == byPC_.end()) return {};
  std::vector<Sample> out;
  for (const auto& s : it->second) {
    if (s.at >= now - kSpan && s.at <= now) out.push_back(s);
  }
  return out;
}

}  // namespace vintrel::devdash
