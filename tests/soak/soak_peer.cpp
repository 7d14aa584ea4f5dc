// The local AI servers of the long run: an Ollama and a ComfyUI on loopback whose
// behaviour changes while the agent runs. The word in MODE_FILE, read on every request,
// picks it:
//
//   normal   the answers of real servers
//   slow     the same answers, 3 s late (past the readers' 2 s limit)
//   huge     a well-formed JSON answer of 17 MiB (past the readers' 16 MiB limit)
//   none     the connection is closed without an answer
//   gone     nobody listens on the ports (connections are refused)
//
//   soak_peer MODE_FILE PORT_FILE
//
// PORT_FILE receives "OLLAMA_PORT COMFY_PORT" (whole, by a rename) once both listen.
// It runs until it is killed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/collect/local_servers_test.h"
#include "tests/support/http_server.h"

namespace {

using namespace vintrel;
namespace peers = vintrel::collect::testing;

std::string readMode(const std::string& file) {
  std::ifstream f(file);
  std::string word;
  f >> word;
  return word.empty() ? "normal" : word;
}

// A valid JSON document a little larger than what the readers accept, made once.
const std::string& hugeBody() {
  static const std::string body = [] {
    std::string b = R"({"version":"0.5.7","models":[],"pad":")";
    b.append((17u << 20) - b.size() - 2, 'x');
    b += "\"}";
    return b;
  }();
  return body;
}

std::string normalBody(bool ollama, const std::string& path) {
  if (ollama) {
    if (path == "/api/version") return peers::ollamaVersion("0.5.7");
    if (path == "/api/ps") return peers::ollamaPS(peers::loadedModels(2));
    if (path == "/api/tags") return peers::ollamaTags(3);
    return {};
  }
  if (path == "/system_stats") return peers::comfyStats({{"cuda", "25390809088"}});
  if (path == "/queue") return peers::comfyQueue({}, {});
  if (path == "/history") return peers::fullHistory(2, 12);
  return {};
}

void answer(bool ollama, const std::string& modeFile, const test::ReceivedRequest& r,
            test::Connection& c) {
  const test::HeaderList json = {{"Content-Type", "application/json; charset=utf-8"}};
  const std::string mode = readMode(modeFile);
  if (mode == "none" || mode == "gone") {
    c.close();
    return;
  }
  if (mode == "huge") {
    c.respond(200, hugeBody(), json);
    return;
  }
  if (mode == "slow" && !c.sleep(std::chrono::seconds(3))) return;
  std::string body = normalBody(ollama, r.target.substr(0, r.target.find('?')));
  if (body.empty()) {
    c.respond(404, "404 page not found", {{"Content-Type", "text/plain; charset=utf-8"}});
  } else {
    c.respond(200, body, json);
  }
}

std::unique_ptr<test::HTTPServer> serve(bool ollama, const std::string& modeFile, int port) {
  auto s = std::make_unique<test::HTTPServer>(
      [ollama, modeFile](const test::ReceivedRequest& r, test::Connection& c) {
        answer(ollama, modeFile, r, c);
      },
      port);
  s->setRecording(false);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: soak_peer MODE_FILE PORT_FILE\n");
    return 2;
  }
  const std::string modeFile = argv[1];
  const std::string portFile = argv[2];
  hugeBody();
  auto ollama = serve(true, modeFile, 0);
  auto comfy = serve(false, modeFile, 0);
  if (!ollama->listening() || !comfy->listening()) {
    std::fprintf(stderr, "soak_peer: couldn't listen on 127.0.0.1\n");
    return 1;
  }
  const int ports[2] = {ollama->port(), comfy->port()};
  {
    std::ofstream f(portFile + ".tmp", std::ios::trunc);
    f << ports[0] << ' ' << ports[1] << '\n';
  }
  std::filesystem::rename(portFile + ".tmp", portFile);

  // "gone" closes the listeners; any other word opens them again on the same ports.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool gone = readMode(modeFile) == "gone";
    if (gone && ollama) {
      ollama.reset();
      comfy.reset();
    } else if (!gone && !ollama) {
      for (int tries = 0; tries < 50 && (!ollama || !ollama->listening()); ++tries) {
        ollama = serve(true, modeFile, ports[0]);
        if (!ollama->listening()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (int tries = 0; tries < 50 && (!comfy || !comfy->listening()); ++tries) {
        comfy = serve(false, modeFile, ports[1]);
        if (!comfy->listening()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
}
