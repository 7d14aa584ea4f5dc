// A local AI server for the end-to-end tests, on the port it is given (a well-known one,
// since that is where the agent looks), answering as the real servers do:
//
//   local_peer ollama PORT SECONDS   Ollama: /api/version, /api/ps, /api/tags
//   local_peer comfy PORT SECONDS    ComfyUI: /system_stats, /queue, /history
//   local_peer other PORT SECONDS    another program: a web page for every request
//
// It prints "listening" once it listens, or "busy" when another program holds the port
// (exit status 3), and ends by itself after SECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/collect/local_servers_test.h"
#include "tests/support/http_server.h"

namespace {

using namespace vintrel;
namespace peers = vintrel::collect::testing;

void answer(const std::string& kind, const test::ReceivedRequest& r, test::Connection& c) {
  const test::HeaderList json = {{"Content-Type", "application/json; charset=utf-8"}};
  std::string path = r.target.substr(0, r.target.find('?'));
  if (kind == "ollama") {
    if (path == "/api/version") {
      c.respond(200, peers::ollamaVersion("0.5.7"), json);
    } else if (path == "/api/ps") {
      c.respond(200, peers::ollamaPS(peers::loadedModels(2)), json);
    } else if (path == "/api/tags") {
      c.respond(200, peers::ollamaTags(3), json);
    } else {
      c.respond(404, "404 page not found", {{"Content-Type", "text/plain; charset=utf-8"}});
    }
  } else if (kind == "comfy") {
    if (path == "/system_stats") {
      c.respond(200, peers::comfyStats({{"cuda", "25390809088"}}), json);
    } else if (path == "/queue") {
      c.respond(200, peers::comfyQueue({}, {}), json);
    } else if (path == "/history") {
      c.respond(200, peers::fullHistory(2, 12), json);
    } else {
      c.respond(404, "404: Not Found", {{"Content-Type", "text/plain; charset=utf-8"}});
    }
  } else {
    c.respond(200, "<!doctype html><title>Media server</title><p>Welcome</p>",
              {{"Content-Type", "text/html"}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: local_peer ollama|comfy|other PORT SECONDS\n");
    return 2;
  }
  const std::string kind = argv[1];
  test::HTTPServer server(
      [kind](const test::ReceivedRequest& r, test::Connection& c) { answer(kind, r, c); },
      std::atoi(argv[2]));
  if (!server.listening()) {
    std::printf("busy\n");
    std::fflush(stdout);
    return 3;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
  return 0;
}
