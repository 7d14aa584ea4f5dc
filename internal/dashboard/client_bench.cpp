// A timed program, not a test: how long one report post to a loopback dashboard takes
// and how much memory the process holds, on either backend (libcurl natively, WinHTTP
// when the Windows build runs under Wine). The dashboard is the loopback test server in
// this same process, so its threads and buffers count in the memory figure too.
//
//   dashboard_post_bench [posts]      (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/dashboard/client.h"
#include "internal/report/report.h"
#include "tests/support/http_server.h"
#include "tests/support/process_stats.h"

namespace vintrel::dashboard {
namespace {

using Clock = std::chrono::steady_clock;

// What a PC with two GPUs, a busy Ollama and a busy ComfyUI sends.
report::Report typical() {
  report::Report r;
  r.sentAt = "2024-06-01T19:34:56Z";
  r.agent.version = VINTREL_VERSION;
  r.host = {"STUDIO-PC", "Windows 11 Pro", "AMD Ryzen 9 7950X 16-Core Processor",
            23.5,        40ULL << 30,      64ULL << 30,
            864000};
  for (int i = 0; i < 2; ++i) {
    r.gpus.push_back({i, "NVIDIA GeForce RTX 4090", "551.86", 87.0, 20ULL << 30, 24ULL << 30, 71.0,
                      380.5, 450.0, 64.0});
  }
  report::Ollama o{true, std::nullopt, "0.1.44", {}, 12};
  o.loaded.push_back(
      {"llama3:70b-instruct-q4_K_M", 42ULL << 30, 40ULL << 30, "2024-06-01T19:39:56Z", 8192});
  o.loaded.push_back(
      {"nomic-embed-text:latest", 274ULL << 20, 274ULL << 20, "2024-06-01T19:39:56Z", 2048});
  r.ollama = o;
  report::Comfy c{true, std::nullopt, "0.2.2", 24ULL << 30, {}, 3, {}};
  c.running.push_back({"5f0c2d4e-8d1e-4a35-9d1b-3f3c7e1b2a90", "2024-06-01T19:34:40Z"});
  for (int i = 0; i < 3; ++i) {
    c.recent.push_back(
        {"1b2a90e1-" + std::to_string(i), "2024-06-01T19:33:0" + std::to_string(i) + "Z", true, 4});
  }
  r.comfy = c;
  report::Bound(r);
  return r;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int run(int posts) {
  test::HTTPServer server([](const test::ReceivedRequest&, test::Connection& c) {
    c.respond(200, R"({"ok":true,"intervalSeconds":30})", {{"Content-Type", "application/json"}});
  });
  server.setRecording(false);
  const report::Report r = typical();
  auto body = base::json::encode(r);
  if (!body) {
    std::fprintf(stderr, "error: %s\n", body.error().text().c_str());
    return 1;
  }
  std::size_t before = test::peakMemoryBytes();

  Client client = New(server.url(), VINTREL_VERSION);
  auto post = [&]() -> Clock::duration {
    ReportResponse answer;
    auto start = Clock::now();
    auto ok = client.post(base::StopSignal(), kReportPath, "token", r, answer);
    auto took = Clock::now() - start;
    if (!ok || answer.intervalSeconds != 30) {
      std::fprintf(stderr, "error: %s\n", ok ? "wrong answer" : ok.error().text().c_str());
      std::exit(1);
    }
    return took;
  };
  Clock::duration first = post();  // a new connection
  for (int i = 0; i < 20; ++i) post();

  // The same exchange without a request body, for comparison: a backend that writes
  // the head and the body of a request in two pieces can meet the peer's delayed
  // acknowledgement on the second one.
  auto get = [&]() -> Clock::duration {
    base::http::Request req{"GET", server.url(kReportPath), {}, {}};
    auto start = Clock::now();
    auto ok = client.HTTP->send(base::StopSignal(), req, kMaxBody);
    auto took = Clock::now() - start;
    if (!ok) {
      std::fprintf(stderr, "error: %s\n", ok.error().text().c_str());
      std::exit(1);
    }
    return took;
  };
  std::vector<double> gets;
  for (int i = 0; i < std::min(posts, 200); ++i) gets.push_back(micros(get()));
  std::sort(gets.begin(), gets.end());

  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(posts));
  auto start = Clock::now();
  for (int i = 0; i < posts; ++i) times.push_back(micros(post()));
  double total = micros(Clock::now() - start);
  std::sort(times.begin(), times.end());
  std::size_t after = test::peakMemoryBytes();

  std::printf("report body            %zu bytes\n", body->size());
  std::printf("posts                  %d (connections opened: %d)\n", posts, server.connections());
  std::printf("first post             %.0f us\n", micros(first));
  std::printf("per post, mean         %.0f us\n", total / posts);
  std::printf("per post, median       %.0f us\n", times[times.size() / 2]);
  std::printf("per post, 99th pct     %.0f us\n", times[times.size() * 99 / 100]);
  std::printf("GET without body, median %.0f us\n", gets[gets.size() / 2]);
  std::printf("peak memory, start     %.1f MiB\n", before / 1048576.0);
  std::printf("peak memory, end       %.1f MiB\n", after / 1048576.0);
  return 0;
}

}  // namespace
}  // namespace vintrel::dashboard

int main(int argc, char** argv) {
  int posts = argc > 1 ? std::atoi(argv[1]) : 2000;
  return vintrel::dashboard::run(std::max(posts, 1));
}
