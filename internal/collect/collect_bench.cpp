// A timed program, not a test: how much CPU decoding the local servers' answers takes,
// and how much memory one ComfyUI reading holds at its peak, even for a hostile answer.
//
//   collect_bench [Google Benchmark flags]   the decoding times, with nlohmann's parser
//                                            of the same texts as the reference
//   collect_bench --peak CASE                one Comfy Read of the case's answers, in a
//                                            fresh process; prints its peak memory
//   collect_bench --peak list                the cases
//   collect_bench --serve CASE               serves the case's answers, Ollama's and
//                                            ComfyUI's, on a loopback port it prints,
//                                            until its standard input closes (for
//                                            running the whole agent against them)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/collect/comfy.h"
#include "internal/collect/http.h"
#include "internal/collect/local_servers_test.h"
#include "internal/collect/ollama.h"
#include "internal/collect/raw_json.h"
#include "tests/support/http_server.h"
#include "tests/support/process_stats.h"

// ---- the heap's own accounting: bytes live now and at most ----

namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = liveBytes += malloc_usable_size(p);
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace vintrel::collect {
namespace {

namespace t = testing;

// ---- decoding ----

// What the readers do with an answer once it is in: decode it and build the section.
std::vector<report::Finished> decodeHistory(std::string_view text) {
  auto recent = finishedOf(text);
  if (!recent) std::abort();
  return std::move(*recent);
}

std::vector<report::Model> decodePS(std::string_view text) {
  ollamaPS ps;
  if (!base::json::decode(text, ps)) std::abort();
  std::vector<report::Model> out;
  for (ollamaModel& m : ps.Models) {
    out.push_back({m.Name.empty() ? std::move(m.Model) : std::move(m.Name), m.Size, m.SizeVRAM,
                   std::move(m.ExpiresAt), m.ContextLength});
  }
  return out;
}

const std::string& historyText() {
  static const std::string text = t::fullHistory(8, 50);
  return text;
}
const std::string& psText() {
  static const std::string text = t::ollamaPS(t::loadedModels(32));
  return text;
}

void BM_DecodeComfyHistory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodeHistory(historyText()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(historyText().size()));
}
BENCHMARK(BM_DecodeComfyHistory);

// For comparison: the history decoded whole into a map, as one document, which holds
// every entry at once.
void BM_DecodeComfyHistoryWhole(benchmark::State& state) {
  for (auto _ : state) {
    comfyHistory h;
    if (!base::json::decode(historyText(), h)) std::abort();
    benchmark::DoNotOptimize(finished(h));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(historyText().size()));
}
BENCHMARK(BM_DecodeComfyHistoryWhole);

void BM_DecodeOllamaPS(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodePS(psText()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(psText().size()));
}
BENCHMARK(BM_DecodeOllamaPS);

// The figure the goal is about: both answers, one after the other.
void BM_DecodeBoth(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeHistory(historyText()));
    benchmark::DoNotOptimize(decodePS(psText()));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(historyText().size() + psText().size()));
}
BENCHMARK(BM_DecodeBoth);

// The reference: nlohmann's parser building its document of both texts.
void BM_ReferenceParseBoth(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::json::parse(historyText()));
    benchmark::DoNotOptimize(nlohmann::json::parse(psText()));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(historyText().size() + psText().size()));
}
BENCHMARK(BM_ReferenceParseBoth);

// ---- peak memory of one reading ----

// The three answers of an Ollama server and the three of a ComfyUI server.
struct Answers {
  std::string version = t::ollamaVersion("0.5.7");
  std::string ps = t::ollamaPS(t::loadedModels(2));
  std::string tags = t::ollamaTags(3);
  std::string stats = t::comfyStats({{"cuda", "25756696576"}});
  std::string queue = t::comfyQueue({}, {});
  std::string history = "{}";
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Repeats `item` (with commas) to about `bytes`.
std::string repeated(std::string_view item, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + item.size() + 1);
  while (out.size() + item.size() + 1 < bytes) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

constexpr std::size_t kNearLimit = kMaxAnswer - 64;

const std::map<std::string, std::function<Answers()>>& cases() {
  static const std::map<std::string, std::function<Answers()>> all = {
      {"real",
       [] {
         Answers a;
         a.queue =
             t::comfyQueue({t::queueEntry(11, "run-1", 50)},
                           {t::queueEntry(12, "wait-1", 50), t::queueEntry(13, "wait-2", 50)});
         a.history = t::fullHistory(8, 50);
         return a;
       }},
      {"nested",  // refused at the reader's depth limit
       [] {
         Answers a;
         a.queue = R"({"queue_running":)" + nested(kNearLimit / 2 - 20) + "}";
         a.history = R"({"p":{"status":{"messages":[)" + nested(kNearLimit / 2 - 40) + "]}}}";
         return a;
       }},
      {"history-10000",
       [] {
         Answers a;
         std::vector<std::string> entries;
         for (int i = 0; i < 10000; ++i) {
           std::string id = "5f0c2d4e-8d1e-4a35-9d1b-" + std::to_string(100000000000 + i);
           entries.push_back(t::historyEntry(
               id,
               R"({"9":{"images":[{"filename":"ComfyUI_00001_.png","subfolder":"","type":"output"}]}})",
               t::status("success", {t::message("execution_start", id, "1734775531123"),
                                     t::message("execution_cached", id, "1734775531125"),
                                     t::message("execution_success", id, "1734775540000")}),
               3));
         }
         a.history = t::comfyHistory(entries);
         return a;
       }},
      {"queue-shapes",  // 16 MiB of queue entries of every wrong shape
       [] {
         Answers a;
         std::string shapes =
             std::string(R"(null,true,7,-1.5e300,"5f0c2d4e",{},{"1":"id"},[],[1],)") +
             R"([1,2],[1,null],[1,{"id":"x"}],[1,["x"]],[1,true,"x"],)" + nested(40) +
             R"(,["id-first",1],[1,"ok-short"])";
         std::string list = "[" + repeated(shapes, kNearLimit / 2 - 40) + "]";
         a.queue = R"({"queue_running":)" + list + R"(,"queue_pending":)" + list + "}";
         return a;
       }},
      {"ps-empties",  // 16 MiB of empty loaded models
       [] {
         Answers a;
         a.ps = R"({"models":[)";
         a.ps += repeated("{}", kNearLimit - 32);
         a.ps += "]}";
         return a;
       }},
      {"stats-devices",  // 16 MiB of empty device records
       [] {
         Answers a;
         // Appended in steps: g++ 12 at -O3 sees a false overlap in one expression.
         a.stats = R"({"system":{"comfyui_version":"0.3.10"},"devices":[)";
         a.stats += repeated("{}", kNearLimit - 64);
         a.stats += "]}";
         return a;
       }},
      {"queue-unique",  // 16 MiB of running entries, each with an id of its own
       [] {
         Answers a;
         std::string list;
         for (int i = 0; list.size() + 24 < kNearLimit - 64; ++i) {
           if (i > 0) list += ',';
           list += "[" + std::to_string(i) + ",\"p" + std::to_string(i) + "\"]";
         }
         a.queue = R"({"queue_running":[)" + list + R"(],"queue_pending":[]})";
         return a;
       }},
      {"pending-zeros",  // the smallest entries there are, as many as fit
       [] {
         Answers a;
         a.queue = R"({"queue_pending":[)" + repeated("0", kNearLimit - 40) + "]}";
         return a;
       }},
      {"timestamps",  // every message's timestamp out of range
       [] {
         Answers a;
         const char* stamps[] = {"1e300", "-1e300", "9.3e18", "-9.3e18", "1e16", "253402300800000"};
         std::string h = "{";
         for (int i = 0;; ++i) {
           std::string id = std::to_string(i);
           id.insert(0, 1, 'p');
           std::vector<std::string> messages;
           for (const char* s : stamps) messages.push_back(t::message("execution_success", id, s));
           std::string e = "\"" + id + "\":{\"status\":" + t::status("success", messages) + "}";
           if (h.size() + e.size() + 2 > kNearLimit) break;
           if (i > 0) h += ',';
           h += e;
         }
         a.history = h + "}";
         return a;
       }},
      {"tiny-history",  // as many history entries as fit, each as small as can be
       [] {
         Answers a;
         std::string h = "{";
         h.reserve(kNearLimit);
         for (int i = 0; h.size() < kNearLimit - 32; ++i) {
           if (i > 0) h += ',';
           h += '"' + std::to_string(i) + "\":{}";
         }
         a.history = h + "}";
         return a;
       }},
      {"too-large",  // 16 MiB + 1 of history
       [] {
         Answers a;
         a.history = "{" + std::string(kMaxAnswer - 1, ' ') + "}";
         return a;
       }},
  };
  return all;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Serves the answers on a loopback port; calls `ready` with the port and the size of
// the largest answer, and serves until it returns.
void serveAnswers(const Answers& answers, const std::function<void(int, std::size_t)>& ready) {
  // The answers go out from where they are, without copies.
  auto route = [&answers](const std::string Answers::*body) {
    return [&answers, body](const test::ReceivedRequest&, test::Connection& c) {
      const std::string& b = answers.*body;
      if (c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(b.size()) + "\r\n\r\n")) {
        c.send(b);
      }
    };
  };
  t::LocalServer server;
  server.on("/api/version", route(&Answers::version));
  server.on("/api/ps", route(&Answers::ps));
  server.on("/api/tags", route(&Answers::tags));
  server.on("/system_stats", route(&Answers::stats));
  server.on("/queue", route(&Answers::queue));
  server.on("/history?max_items=8", route(&Answers::history));
  server.http().setRecording(false);
  ready(server.http().port(),
        std::max({answers.ps.size(), answers.stats.size(), answers.queue.size(),
                  answers.history.size()}));
}

// Serves the case's answers on a loopback port until `done` closes; writes the port
// to `portOut`. Runs in a process of its own, so none of its memory is the reader's.
[[noreturn]] void serve(const std::function<Answers()>& make, int portOut, int done) {
  const Answers answers = make();
  serveAnswers(answers, [&](int port, std::size_t largest) {
    if (::write(portOut, &port, sizeof port) != sizeof port) std::_Exit(1);
    if (::write(portOut, &largest, sizeof largest) != sizeof largest) std::_Exit(1);
    char c;
    while (::read(done, &c, 1) > 0) {
    }
  });
  std::_Exit(0);
}

// Serves the case's answers until standard input closes, printing the port first.
int serveCase(const std::string& name) {
  auto it = cases().find(name);
  if (it == cases().end()) {
    std::fprintf(stderr, "no case %s\n", name.c_str());
    return 2;
  }
  const Answers answers = it->second();
  serveAnswers(answers, [](int port, std::size_t largest) {
    std::printf("%d %zu\n", port, largest);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  });
  return 0;
}

// Where a reading's memory goes: the body of the largest answer as the client hands it
// over, then each step of decoding it as the reader does.
int phases(const std::string& name) {
  auto it = cases().find(name);
  if (it == cases().end()) return 2;
  Answers a = it->second();
  bool queue = a.queue.size() > a.history.size();
  std::string text = queue ? a.queue : a.history;
  a = Answers();
  malloc_trim(0);
  auto step = [](const char* what, auto&& fn) {
    std::size_t before = liveBytes.load();
    peakBytes = before;
    fn();
    std::printf("  %-28s heap peak %+7.2f MiB, kept %+7.2f MiB\n", what,
                mib(peakBytes.load() - before), mib(liveBytes.load() - before));
  };
  std::printf("%s: %s of %.2f MiB\n", name.c_str(), queue ? "queue" : "history", mib(text.size()));
  if (queue) {
    step("parseQueue, ids and count", [&] {
      auto q = parseQueue(text);
      if (!q) std::abort();
      std::vector<std::string> ids;
      raw::forEachElement(q->Running, [&](std::string_view e) {
        if (auto id = promptID(e); !id.empty()) ids.push_back(std::move(id));
        return true;
      });
      benchmark::DoNotOptimize(raw::count(q->Pending));
    });
  } else {
    step("finishedOf", [&] { benchmark::DoNotOptimize(finishedOf(text)); });
  }
  return 0;
}

// One Comfy Read in this process, which holds nothing else: its peak resident memory
// is the reading's.
int peak(const std::string& name) {
  auto it = cases().find(name);
  if (it == cases().end()) {
    for (const auto& [n, _] : cases()) std::printf("%s\n", n.c_str());
    return name == "list" ? 0 : 2;
  }
  int portPipe[2], donePipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(donePipe) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(donePipe[1]);
    serve(it->second, portPipe[1], donePipe[0]);
  }
  ::close(portPipe[1]);
  ::close(donePipe[0]);
  int port = 0;
  std::size_t largest = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port ||
      ::read(portPipe[0], &largest, sizeof largest) != sizeof largest) {
    return 1;
  }

  report::Comfy got;
  std::size_t rssBefore = 0, heapPeak = 0;
  {
    Comfy comfy("http://127.0.0.1:" + std::to_string(port), NewAppClient());
    rssBefore = test::peakMemoryBytes();
    std::size_t heapBefore = liveBytes.load();
    peakBytes = heapBefore;
    got = comfy.Read(base::StopSignal());
    heapPeak = peakBytes.load() - heapBefore;
  }
  std::size_t rssPeak = test::peakMemoryBytes();
  ::close(donePipe[1]);
  ::waitpid(child, nullptr, 0);

  std::printf(
      "%-14s largest answer %5.2f MiB | peak RSS %6.2f MiB (%5.2f before the read) %5.2fx the "
      "answer | heap peak %6.2f MiB | reachable=%d error=%s running=%zu pending=%lld "
      "recent=%zu\n",
      name.c_str(), mib(largest), mib(rssPeak), mib(rssBefore),
      static_cast<double>(rssPeak) / static_cast<double>(largest), mib(heapPeak),
      got.reachable ? 1 : 0, got.error.value_or("-").c_str(), got.running.size(),
      static_cast<long long>(got.pending), got.recent.size());
  return 0;
}

}  // namespace
}  // namespace vintrel::collect

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return vintrel::collect::peak(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    return vintrel::collect::serveCase(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--phases") == 0) {
    return vintrel::collect::phases(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
