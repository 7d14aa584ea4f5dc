// The demo's servers read by the agent's own Ollama and ComfyUI readers, on a clock the
// test moves: every section the page shows is filled, and it changes as time goes on.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "internal/base/stop.h"
#include "internal/collect/comfy.h"
#include "internal/collect/http.h"
#include "internal/collect/ollama.h"
#include "internal/report/time.h"
#include "tools/demopeers/server.h"

namespace vintrel::demopeers {
namespace {

using std::chrono::seconds;

// Time may tick finer than microseconds, so the narrowing to the reports' precision is spelled
// out; anything below a microsecond is dropped.
report::TimePoint at(Time t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }
// Expected times go through the same formatter that the reports use, so the comparisons below are
// text against text.
std::optional<std::string> text(Time t) { return report::Time(at(t)); }

class DemoPeers : public ::testing::Test {
 protected:
  // A whole second, so that the times the readers pass on are exact.
  const Time epoch = std::chrono::floor<seconds>(Clock::now()) - seconds(86400);
  const Scene scene{epoch};
  std::atomic<Time::rep> clock{0};
  Peers peers{scene, [this] { return Time(Time::duration(clock.load())); }};
  Ports ports;
  std::shared_ptr<const net::Client> client = collect::NewAppClient();

  void SetUp() override {
    set(kLeadIn + seconds(1));
    // Port 0 lets the system choose, so tests running side by side don't collide; the ports really
    // bound come back in the result. A failed start ends SetUp, and the test body is then skipped.
    auto started = peers.start({"127.0.0.1", 0}, {"127.0.0.1", 0});
    ASSERT_TRUE(started) << started.error().text();
    ports = *started;
  }
  void set(Time::duration sinceEpoch) { clock = (epoch + sinceEpoch).time_since_epoch().count(); }
  Time now() const { return Time(Time::duration(clock.load())); }

  // A new reader for each call, so nothing learned at one moment of the story carries over to the
  // next.
  report::Ollama readOllama() {
    collect::Ollama o{"http://127.0.0.1:" + std::to_string(ports.ollama), client};
    return o.Read(base::StopSignal());
  }
};

TEST_F(DemoPeers, OllamaHoldsModelsThatExpireAndComeBack) {
  struct Case {
    int second;  // since the story began
    std::vector<std::string> loaded;
    int lastChat;     // the chat model's last request, so its expiry is 5 minutes later
    int coderExpiry;  // when the coding model goes away, if loaded
  };
  // The seconds sit on the edges of the coding model's cycle: loaded at 300, last seen at 659,
  // gone at 660, and back from 780 to 1140. The chat model's last request is the second rounded
  // down to a multiple of 40, so 301 gives 280 and 659 gives 640.
  const Case cases[] = {
      {301, {"llama3.1:8b", "qwen2.5-coder:14b", "nomic-embed-text:latest"}, 280, 660},
      {659, {"llama3.1:8b", "qwen2.5-coder:14b", "nomic-embed-text:latest"}, 640, 660},
      {660, {"llama3.1:8b", "nomic-embed-text:latest"}, 640, 0},
      {781, {"llama3.1:8b", "qwen2.5-coder:14b", "nomic-embed-text:latest"}, 760, 1140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    set(seconds(c.second));
    report::Ollama got = readOllama();
    ASSERT_TRUE(got.reachable) << got.error.value_or("");
    EXPECT_EQ(got.version, "0.5.7");
    EXPECT_EQ(got.installed, 6);
    std::vector<std::string> names;
    for (const auto& m : got.loaded) names.push_back(m.name);
    // Order matters as well as content: the checks below take the chat model from the front, the
    // coding model from second place and the embedding model from the back.
    ASSERT_EQ(names, c.loaded);
    const report::Model& chat = got.loaded[0];
    EXPECT_EQ(chat.sizeBytes, 6654289920ULL);
    EXPECT_EQ(chat.vramBytes, 6654289920ULL);
    EXPECT_EQ(chat.contextLength, 8192);
    EXPECT_EQ(report::timeText(chat.expiresAt), text(epoch + seconds(c.lastChat + 300)));
    if (c.coderExpiry != 0) {
      const report::Model& coder = got.loaded[1];
      EXPECT_LT(*coder.vramBytes, *coder.sizeBytes);  // partly in system memory
      EXPECT_EQ(report::timeText(coder.expiresAt), text(epoch + seconds(c.coderExpiry)));
    }
    // The server sends this one as 09:52:22.372415043+02:00; the report has it in UTC without the
    // fraction.
    EXPECT_EQ(report::timeText(got.loaded.back().expiresAt), "2318-03-28T07:52:22Z");
  }
}

TEST_F(DemoPeers, ComfyJobsRunWaitAndFinish) {
  // One reader serves both looks, because it can only tell that a job began between them by
  // remembering the first. The clock is passed in so that the start it notes is story time.
  collect::Comfy comfy("http://127.0.0.1:" + std::to_string(ports.comfy), client,
                       [this] { return at(now()); });

  // The first look: a job already running (its start unknown), some waiting, and the
  // jobs of the minutes before the peers started, newest first.
  Job running = scene.runningAt(now());
  // The story stands at 301 s, where job 13 runs from 274 to 305 s with two jobs waiting behind
  // it.
  report::Comfy first = comfy.Read(base::StopSignal());
  ASSERT_TRUE(first.reachable) << first.error.value_or("");
  EXPECT_EQ(first.version, "0.3.10");
  // This is the scene's "torch_vram_total", not its slightly larger "vram_total".
  EXPECT_EQ(first.vramBytes, 25390809088ULL);
  ASSERT_EQ(first.running.size(), 1u);
  EXPECT_EQ(first.running[0].id, running.id);
  EXPECT_EQ(first.running[0].startedAt, std::nullopt);
  EXPECT_EQ(first.pending, scene.waitingBehind(running.number));
  EXPECT_GT(first.pending, 0);
  ASSERT_EQ(first.recent.size(), 8u);  // the reader asks for 8
  bool failed = false, succeeded = false;
  for (std::size_t i = 0; i < first.recent.size(); ++i) {
    SCOPED_TRACE(i);
    // Counts back from the job before the running one: with job 13 running, i = 0 is job 12 and i
    // = 7 is job 5.
    Job j = scene.job(running.number - 1 - static_cast<std::int64_t>(i));
    EXPECT_EQ(first.recent[i].id, j.id);
    EXPECT_EQ(first.recent[i].finishedAt, text(j.end));
    EXPECT_EQ(first.recent[i].ok, j.ok);
    EXPECT_EQ(first.recent[i].outputs, j.outputs);
    (j.ok ? succeeded : failed) = true;
  }
  // Jobs 5 and 12 are the failures among these eight, since a job fails when its number leaves 5
  // on division by 7.
  EXPECT_TRUE(failed && succeeded) << "the history should show a failed job among good ones";

  // Past the running job's end: it is the newest finished one, the next one runs and
  // was seen starting at this look.
  clock = (running.end + seconds(1)).time_since_epoch().count();
  report::Comfy next = comfy.Read(base::StopSignal());
  ASSERT_TRUE(next.reachable);
  ASSERT_EQ(next.running.size(), 1u);
  EXPECT_EQ(next.running[0].id, scene.job(running.number + 1).id);
  // The start is the moment of this look, 306 s, and not the job's true start at 305 s: the reader
  // knows only when it first saw the job running.
  EXPECT_EQ(next.running[0].startedAt, text(now()));
  EXPECT_EQ(next.pending, scene.waitingBehind(running.number + 1));
  ASSERT_FALSE(next.recent.empty());
  EXPECT_EQ(next.recent[0].id, running.id);
  EXPECT_EQ(next.recent[0].finishedAt, text(running.end));
  EXPECT_EQ(next.recent[0].outputs, running.outputs);
}

TEST_F(DemoPeers, BeforeAnyJobFinishedTheHistoryIsEmpty) {
  // No clock is passed here, as this test checks no start time. At 5 s job 0 is still running,
  // since it lasts until 18 s.
  collect::Comfy comfy("http://127.0.0.1:" + std::to_string(ports.comfy), client);
  set(seconds(5));
  report::Comfy got = comfy.Read(base::StopSignal());
  ASSERT_TRUE(got.reachable);
  ASSERT_EQ(got.running.size(), 1u);
  EXPECT_EQ(got.running[0].id, scene.job(0).id);
  EXPECT_TRUE(got.recent.empty());
}

// A client that keeps its connection, as the agent's HTTP client does: GET after GET
// on one socket, each answer read whole by its Content-Length.
class KeptAlive {
 public:
  explicit KeptAlive(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // A bound on every wait, so that a server that never answers fails the test.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~KeptAlive() { close(fd_); }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  // The status line of the answer, or empty when none came (closed, or no answer).
  std::string get(const std::string& path) {
    if (!connected_) return {};
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return {};
    std::string in;
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!more(in)) return {};
    }
    std::size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < headEnd)
      length = std::stoul(in.substr(at + 16));
    while (in.size() < headEnd + 4 + length) {
      if (!more(in)) return {};
    }
    return in.substr(0, in.find("\r\n"));
  }

 private:
  bool more(std::string& in) {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
};

// The sockets of this process that a server accepted on `port`, as seen from the
// server's side.
std::vector<int> acceptedOn(int port) {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) {
      continue;
    }
    out.push_back(fd);
  }
  closedir(d);
  return out;
}

// Like the real servers, the demo's answer a kept-alive request at once: without
// TCP_NODELAY every answer after the first on a connection waits for the client's
// delayed acknowledgement, which puts tens of milliseconds into every request.
TEST_F(DemoPeers, AnswersWithNoDelay) {
  for (int port : {ports.ollama, ports.comfy}) {
    SCOPED_TRACE(port);
    KeptAlive c(port);
    ASSERT_EQ(c.get(port == ports.ollama ? "/api/version" : "/queue"), "HTTP/1.1 200 OK");
    std::vector<int> accepted = acceptedOn(port);
    ASSERT_EQ(accepted.size(), 1u);
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(accepted[0], IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0);
  }
}

// Like the real servers, the demo's keep an idle connection longer than the agent
// does, so that the agent's own idle limit decides, and serve it for as many requests
// as it makes.
TEST_F(DemoPeers, KeepsIdleConnections) {
  KeptAlive c(ports.ollama);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(c.get("/api/ps"), "HTTP/1.1 200 OK");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(c.get("/api/ps"), "HTTP/1.1 200 OK");
}

// Every client with an idle kept-alive connection takes a thread of the server: a
// fixed pool left the next client waiting for one of them to close.
TEST_F(DemoPeers, ServesMoreKeptAliveClientsThanAFixedPool) {
  std::vector<std::unique_ptr<KeptAlive>> clients;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<KeptAlive>(ports.comfy));
    ASSERT_EQ(clients.back()->get("/system_stats"), "HTTP/1.1 200 OK");
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->get("/queue"), "HTTP/1.1 200 OK");
  }
}

// Idle kept-alive connections don't hold up a stop.
TEST_F(DemoPeers, StopsWithIdleConnectionsOpen) {
  KeptAlive o(ports.ollama), c(ports.comfy);
  ASSERT_EQ(o.get("/api/version"), "HTTP/1.1 200 OK");
  ASSERT_EQ(c.get("/queue"), "HTTP/1.1 200 OK");
  auto stopped = std::async(std::launch::async, [this] { peers.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(o.get("/api/version"), "");
}

TEST(GoTime, WritesTheZoneAndTrimsTheFraction) {
  struct Case {
    const char* tz;
    std::chrono::nanoseconds since1970;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich as positive, so "CET-1" is written +01:00 and
  // "XST+3:30" is written -03:30.
  const Case cases[] = {
      {"UTC0", seconds(1797850800) + std::chrono::nanoseconds(123456789),
       "2026-12-21T11:00:00.123456789Z"},
      {"CET-1", seconds(1797850800) + std::chrono::milliseconds(500),
       "2026-12-21T12:00:00.5+01:00"},
      {"XST+3:30", seconds(1797850800), "2026-12-21T07:30:00-03:30"},
  };
  const char* saved = std::getenv("TZ");
  // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
  std::string restore = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // localtime_r need not look at TZ again by itself, so the change is made to take effect here.
    tzset();
    std::string got = goTime(Time(std::chrono::duration_cast<Time::duration>(c.since1970)));
    EXPECT_EQ(got, c.want);
    auto parsed = report::parseTime(got);
    ASSERT_TRUE(parsed);
    // Reading back keeps microseconds only: .123456789 returns as .123456.
    EXPECT_EQ(parsed->time_since_epoch(),
              std::chrono::duration_cast<std::chrono::microseconds>(c.since1970));
  }
  // An unset TZ and an empty one mean different things, so an unset one is removed again rather
  // than set to "".
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ParseListen, LoopbackOnly) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  };
  // Beyond the loopback forms, the rows cover wildcard addresses, a LAN address, a port one above
  // the 16-bit limit and an address with no port. "localhost" comes back as the numeric address.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},         {"[::1]:8188", "::1", 8188},
      {"localhost:11434", "127.0.0.1", 11434}, {"0.0.0.0:11434", nullptr, 0},
      {"192.168.1.5:80", nullptr, 0},          {"[::]:80", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},         {"127.0.0.1", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseListen(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace vintrel::demopeers
