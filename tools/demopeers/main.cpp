// demopeers: an Ollama-shaped and a ComfyUI-shaped server on loopback, with models that
// load and expire and image jobs that run, wait and finish, for trying the agent (and
// the local dashboard's page) on a PC with neither.
//
//   demopeers [--ollama 127.0.0.1:0] [--comfy 127.0.0.1:0] [--port-file FILE]
//
// The port file gets {"ollama": PORT, "comfy": PORT} (whole, by a rename) once both
// listen. Ctrl+C or SIGTERM stops it.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/flags.h"
#include "tools/demopeers/server.h"

namespace vintrel::demopeers {
namespace {

base::Result<void> writePortFile(const std::string& path, const Ports& ports) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "{\"ollama\": " << ports.ollama << ", \"comfy\": " << ports.comfy << "}\n";
    f.close();
    if (!f) return base::fail("couldn't write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::fail("couldn't write " + path + ": " + ec.message());
  return {};
}

int run(int argc, char** argv) {
  std::string ollama = "127.0.0.1:0", comfy = "127.0.0.1:0", portFile;
  base::FlagSet flags("demopeers");
  flags.addString("ollama", "the loopback `address:port` of the Ollama server (port 0: any)",
                  ollama);
  flags.addString("comfy", "the loopback `address:port` of the ComfyUI server (port 0: any)",
                  comfy);
  flags.addString("port-file", "a `file` to write both ports to once they listen", portFile);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.parse(args);
  if (!rest) return rest.error().is(base::errHelp) ? 0 : 2;
  if (!rest->empty()) {
    std::fprintf(stderr, "demopeers takes no arguments, only flags: %s\n", (*rest)[0].c_str());
    return 2;
  }
  auto ollamaAt = parseListen(ollama);
  auto comfyAt = parseListen(comfy);
  for (const auto* where : {&ollamaAt, &comfyAt}) {
    if (!*where) {
      std::fprintf(stderr, "error: %s\n", where->error().text().c_str());
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by this thread alone, with sigwait; the servers'
  // threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Peers peers(Scene(Clock::now() - kLeadIn));
  auto ports = peers.start(*ollamaAt, *comfyAt);
  if (!ports) {
    std::fprintf(stderr, "error: %s\n", ports.error().text().c_str());
    return 1;
  }
  auto address = [](const Listen& at, int port) {
    std::string host = at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host;
    return "http://" + host + ":" + std::to_string(port);
  };
  std::printf("Ollama on %s, ComfyUI on %s.\n", address(*ollamaAt, ports->ollama).c_str(),
              address(*comfyAt, ports->comfy).c_str());
  std::fflush(stdout);
  if (!portFile.empty()) {
    if (auto r = writePortFile(portFile, *ports); !r) {
      std::fprintf(stderr, "error: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  int got = 0;
  sigwait(&stopSignals, &got);
  peers.stop();
  return 0;
}

}  // namespace
}  // namespace vintrel::demopeers

int main(int argc, char** argv) { return vintrel::demopeers::run(argc, argv); }
