// A timed program, not a test: what one report post to a loopback dashboard costs, on
// either backend (libcurl natively, WinHTTP when the Windows build runs under Wine),
// against a minimal program that calls the same library directly (bench/min_poster.h)
// in the same run. The dashboard is the loopback test server, run by this same program in
// a process of its own, so the process figures (CPU, threads, memory) are the client's.
//
//   dashboard_post_bench [posts] [rounds] [only]    (defaults 100, 10, all three)
//
// Each round measures `posts` of each kind, one kind after the other on kept-alive
// connections, so that a busy machine weighs on every kind alike:
//   reference   the minimal program posting the encoded report
//   send        the agent's HTTP client sending the same body and headers
//   report      Bound, encoding and post, as the reporting loop does it
// and prints the CPU per post (the process's own accounting) and the wall time. Under
// Wine that accounting moves in 10 ms steps, so a single round is coarse; the line for
// all rounds together, the whole CPU time over all posts, is the precise figure. `only` (some of
// reference, send and report, separated by commas) runs just those, for a profiler to watch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/dashboard/bench/min_poster.h"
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

constexpr const char* kAnswer = R"({"ok":true,"intervalSeconds":30})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

double median(const std::vector<double>& in) {
  std::vector<double> v = in;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The dashboard, in the process that `--serve` starts: it prints its port, answers
// every post, and ends at a GET of /quit, printing how many connections it saw.
int serve() {
  std::atomic<bool> quit{false};
  test::HTTPServer server([&](const test::ReceivedRequest& r, test::Connection& c) {
    if (r.target == "/quit") quit = true;
    c.respond(200, kAnswer, {{"Content-Type", "application/json"}});
  });
  server.setRecording(false);
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  for (auto until = Clock::now() + std::chrono::minutes(30); !quit && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%d\n", server.connections());
  return 0;
}

struct Figures {
  std::int64_t cpu = 0;  // nanoseconds for all the posts
  double wall = 0;       // median microseconds per post
};

// Warms `post` up, then times `posts` of it.
Figures measure(int posts, const std::function<void()>& post) {
  for (int i = 0; i < 2; ++i) post();
  std::int64_t cpu0 = bench::processCPU();
  std::vector<double> walls;
  walls.reserve(static_cast<std::size_t>(posts));
  for (int i = 0; i < posts; ++i) {
    auto start = Clock::now();
    post();
    walls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::int64_t cpu1 = bench::processCPU();
  return {cpu1 - cpu0, median(walls)};
}

int run(int posts, int rounds, const std::string& only) {
  report::Report r = typical();
  auto body = base::json::encode(r);
  if (!body) die(body.error().text());
  std::FILE* dashboard = popen(bench::selfCommand("--serve").c_str(), "r");
  int port = 0;
  if (dashboard == nullptr || std::fscanf(dashboard, "%d", &port) != 1) {
    die("couldn't start the dashboard");
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  int threads0 = bench::threadCount();
  std::size_t resident0 = bench::residentBytes();

  const std::string userAgent = "vintrel-agent/" VINTREL_VERSION;
  bench::PostTarget target{"127.0.0.1",
                           port,
                           std::string(kReportPath),
                           {{"Content-Type", "application/json"},
                            {"Accept", "application/json"},
                            {"User-Agent", userAgent},
                            {"Authorization", "Bearer token"}},
                           *body};
  auto minimal = bench::openMinimalPoster(target);
  if (!minimal) die(minimal.error().text());
  auto reference = [&] {
    auto a = (*minimal)->post();
    if (!a || *a != kAnswer) die(a ? "wrong answer" : a.error().text());
  };

  Client client = New(url, VINTREL_VERSION);
  net::Request request{"POST", url + std::string(kReportPath), {}, *body};
  for (const auto& [name, value] : target.headers) request.set(name, value);
  auto send = [&] {
    auto a = client.HTTP->send(base::StopSignal(), request, kMaxBody);
    if (!a || a->status != 200 || a->body != kAnswer) die(a ? "wrong answer" : a.error().text());
  };
  auto reportPost = [&] {
    report::Bound(r);
    ReportResponse answer;
    auto ok = client.post(base::StopSignal(), kReportPath, "token", r, answer);
    if (!ok || answer.intervalSeconds != 30) die(ok ? "wrong answer" : ok.error().text());
  };

  struct Kind {
    const char* name;
    std::function<void()> post;
    std::vector<double> cpu, ratio;  // per round: microseconds per post, and to the reference
    std::int64_t total = 0;          // nanoseconds, all rounds
    int threads = 0;
    std::size_t resident = 0;
  };
  std::vector<Kind> kinds;
  for (auto& [name, fn] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
           {"reference", reference}, {"send", send}, {"report", reportPost}}) {
    if (only.empty() ||
        ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos) {
      kinds.push_back({name, fn});
    }
  }
  if (kinds.empty()) die("no such measurement: " + only);

  std::printf("report body %zu bytes, %d posts a measurement, %d rounds\n", body->size(), posts,
              rounds);
  std::printf("CPU per post in us, and the ratio to the reference\n");
  std::printf("round");
  for (const Kind& k : kinds) std::printf(" %16s", k.name);
  std::printf("   | wall median per post, us\n");
  for (int i = 0; i < rounds; ++i) {
    std::printf("%5d", i + 1);
    std::vector<double> walls;
    for (Kind& k : kinds) {
      if (i == 0) {
        for (int j = 0; j < 10; ++j) k.post();
      }
      Figures f = measure(posts, k.post);
      if (i == 0) {
        k.threads = bench::threadCount();
        k.resident = bench::residentBytes();
      }
      k.total += f.cpu;
      k.cpu.push_back(static_cast<double>(f.cpu) / 1000.0 / posts);
      walls.push_back(f.wall);
      if (kinds.front().name == std::string_view("reference")) {
        k.ratio.push_back(k.cpu.back() / kinds.front().cpu.back());
        std::printf(" %7.0f (%5.2fx)", k.cpu.back(), k.ratio.back());
      } else {
        std::printf(" %16.0f", k.cpu.back());
      }
    }
    std::printf("   |");
    for (double w : walls) std::printf(" %6.0f", w);
    std::printf("\n");
  }
  auto minOf = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  for (auto [label, of] : {std::pair{"min  ", +minOf}, std::pair{"median", &median}}) {
    std::printf("%-5s", label);
    for (const Kind& k : kinds) {
      if (k.ratio.empty()) {
        std::printf(" %16.0f", of(k.cpu));
      } else {
        std::printf(" %7.0f (%5.2fx)", of(k.cpu), of(k.ratio));
      }
    }
    std::printf("\n");
  }
  std::printf("all  ");
  for (const Kind& k : kinds) {
    double each = static_cast<double>(k.total) / 1000.0 / (static_cast<double>(posts) * rounds);
    if (k.ratio.empty()) {
      std::printf(" %16.0f", each);
    } else {
      std::printf(" %7.0f (%5.2fx)", each,
                  static_cast<double>(k.total) / static_cast<double>(kinds.front().total));
    }
  }
  std::printf("\n");
  // The client's exchange without a request body, for the wall time: a backend that
  // writes the head and the body of a request in two pieces meets the peer's delayed
  // acknowledgement on the second one.
  std::vector<double> gets;
  net::Request get{"GET", url + std::string(kReportPath), {}, {}};
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    auto a = client.HTTP->send(base::StopSignal(), get, kMaxBody);
    if (!a) die(a.error().text());
    gets.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("GET without a body, wall median %.0f us\n", median(gets));

  int connections = 0;
  net::Request quit{"GET", url + "/quit", {}, {}};
  if (!client.HTTP->send(base::StopSignal(), quit, kMaxBody) ||
      std::fscanf(dashboard, "%d", &connections) != 1) {
    die("the dashboard didn't stop");
  }
  pclose(dashboard);
  std::printf("connections opened %d\n", connections);
  std::printf("threads and resident set: %d, %.1f MiB at start", threads0, resident0 / 1048576.0);
  for (const Kind& k : kinds) {
    std::printf("; %d, %.1f MiB after %s", k.threads, k.resident / 1048576.0, k.name);
  }
  std::printf("; peak %.1f MiB\n", test::peakMemoryBytes() / 1048576.0);
  return 0;
}

}  // namespace
}  // namespace vintrel::dashboard

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve") return vintrel::dashboard::serve();
  int posts = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string only = argc > 3 ? argv[3] : "";
  return vintrel::dashboard::run(std::max(posts, 1), std::max(rounds, 1), only);
}
