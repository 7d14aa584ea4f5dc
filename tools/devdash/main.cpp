// devdash: a dashboard of the project's own, for trying the agent and for its
// end-to-end tests. It listens on loopback only and keeps its state in one SQLite file.
//
//   devdash [--listen 127.0.0.1:8787] [--db devdash.db] [--port-file FILE]
//           [--interval 10] [--code ABCD-2345] [--code-valid 1800] [--keep 100]
//           [--releases FOLDER] [--repo vintrel/vintrel-agent]
//
// It prints a pairing code at start; its page and the control endpoint make more (see
// README.md).
// Ctrl+C or SIGTERM stops it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/flags.h"
#include "tools/devdash/dashboard.h"
#include "tools/devdash/server.h"
#include "tools/devdash/store.h"

namespace vintrel::devdash {
namespace {

// Held while a line is printed, so that lines from different threads don't mix.
std::mutex outMu;

void line(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  // The _r form fills a struct of the caller's own; plain localtime shares one buffer between
  // threads.
  localtime_r(&t, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard lock(outMu);
  // The length is passed along because a string_view need not end in a null byte.
  std::printf("%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
  // Piped output is buffered in blocks, so without the flush a program reading it could wait for
  // the pairing code.
  std::fflush(stdout);
}

// Makes the setter for a whole-number flag. The setter keeps a reference to target, so that
// variable must outlive the parsing, and it is changed only once the whole text has passed. With
// limits of 1 and 100000, 100 passes, while an empty value, 10s, +5 and 0 are refused.
base::FlagSet::Setter number(std::int64_t& target, std::int64_t lo, std::int64_t hi) {
  return [&target, lo, hi](std::string_view v) -> base::Result<void> {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) {
      return base::fail("should be a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
    }
    target = n;
    return {};
  };
}

// Written whole or not at all, so that a test that waits for the file reads the port.
base::Result<void> writePortFile(const std::string& path, int port) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the target in a single step.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    // Closing flushes the buffer, so a full disk shows up in the check below and not after the
    // rename.
    f.close();
    if (!f) return base::fail("couldn't write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::fail("couldn't write " + path + ": " + ec.message());
  return {};
}

int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787";
  std::string db = "devdash.db";
  std::string portFile;
  std::string code;
  std::string releases;
  std::string repo = "vintrel/vintrel-agent";
  std::int64_t interval = 10, valid = 30 * 60, keep = 100;
  base::FlagSet flags("devdash");
  flags.addString("listen", "the loopback `address:port` to listen on (port 0: any free one)",
                  listen);
  flags.addString("db", "the SQLite `file` that keeps the dashboard's state", db);
  flags.addString("port-file", "a `file` to write the port to once it listens", portFile);
  flags.addFunc("interval", "the interval in seconds a new PC is asked for (default 10)",
                number(interval, -1000000, 1000000));
  flags.addString("code", "the pairing `code` to print at start (default: a new one)", code);
  flags.addFunc("code-valid", "how many seconds a new pairing code is valid (default 1800)",
                number(valid, 1, 10LL * 365 * 24 * 3600));
  flags.addFunc("keep", "how many reports to keep per PC (default 100)", number(keep, 1, 100000));
  flags.addString("releases", "a `folder` of local releases to serve as Gitea's release API",
                  releases);
  flags.addString("repo", "the `owner/name` the local releases are served as", repo);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.parse(args);
  if (!rest) return rest.error().is(base::errHelp) ? 0 : 2;
  if (!rest->empty()) {
    std::fprintf(stderr, "devdash takes no arguments, only flags: %s\n", (*rest)[0].c_str());
    return 2;
  }
  if (auto slash = repo.find('/'); slash == std::string::npos || slash == 0 ||
                                   slash + 1 == repo.size() ||
                                   repo.find('/', slash + 1) != std::string::npos) {
    std::fprintf(stderr, "error: --repo should be owner/name, not %s\n", repo.c_str());
    return 2;
  }
  auto where = parseListen(listen);
  if (!where) {
    std::fprintf(stderr, "error: %s\n", where.error().text().c_str());
    return 2;
  }

  // SIGINT and SIGTERM are taken by this thread alone, with sigwait; every thread
  // started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Connections waiting for their heads each hold a descriptor: allow as many as the
  // system lets this process have.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  auto store = Store::open(db);
  if (!store) {
    std::fprintf(stderr, "error: %s\n", store.error().text().c_str());
    return 1;
  }
  Options options;
  options.intervalSeconds = interval;
  options.codeSeconds = valid;
  options.keepReports = static_cast<std::size_t>(keep);
  options.releases = releases;
  options.releasesRepo = repo;
  Dashboard dashboard(std::move(*store), options);
  Server server(dashboard, line);
  auto port = server.start(*where);
  if (!port) {
    std::fprintf(stderr, "error: %s\n", port.error().text().c_str());
    return 1;
  }
  std::string host =
      where->host.find(':') != std::string::npos ? "[" + where->host + "]" : where->host;
  std::string address = "http://" + host + ":" + std::to_string(*port);
  line("devdash is serving on " + address + " with " + db + ". Its page: " + address + "/");
  CodeRequest cr;
  if (!code.empty()) cr.code = code;
  auto made = dashboard.newCode(cr);
  if (!made) {
    std::fprintf(stderr, "error: %s\n", made.error().text().c_str());
    return 1;
  }
  line("Pairing code: " + made->code + ". Pair a PC with: .\\vintrel-agent.exe pair --allow-http " +
       address + " " + made->code);
  if (!releases.empty()) {
    line("Releases from " + releases + " as the repository " + address + "/" + repo +
         " (a test build reads it from VINTREL_TEST_RELEASE_REPO).");
  }
  if (!portFile.empty()) {
    if (auto r = writePortFile(portFile, *port); !r) {
      std::fprintf(stderr, "error: %s\n", r.error().text().c_str());
      return 1;
    }
  }

  int got = 0;
  sigwait(&stopSignals, &got);
  line("Stopping.");
  server.stop();
  return 0;
}

}  // namespace
}  // namespace vintrel::devdash

int main(int argc, char** argv) { return vintrel::devdash::run(argc, argv); }
