#include "internal/service/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vintrel::service {
namespace {

namespace fs = std::filesystem;

// A root folder for one test, and a systemctl that records its calls and answers from a
// table of "args" → (status, output).
class Machine {
 public:
  Machine()
      : root_(testing::TempDir() + "vintrel-systemd-" + std::to_string(::getpid()) + "-" +
              std::to_string(next_++)) {
    fs::create_directories(root_);
    sys.root = root_;
    sys.systemctl = [this](const std::vector<std::string>& args) -> base::Result<Ran> {
      std::string line;
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      if (unreachable) return base::fail("no systemctl here");
      if (auto it = answers.find(line); it != answers.end()) return it->second;
      return Ran{0, ""};
    };
    sys.ownPath = [this]() -> base::Result<std::string> { return own; };
    sys.readFile = [](const std::string& path) -> base::Result<std::string> {
      std::ifstream f(path, std::ios::binary);
      if (!f) return base::fail("couldn't read " + path);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
    };
    sys.clock.now = [this] { return now; };
    sys.clock.sleep = [this](std::chrono::milliseconds d) { now += d; };
    own = path("/home/me/Downloads/vintrel-agent");
    put(own, "the agent's bytes");
    answers["is-active vintrel-agent.service"] = Ran{0, "active\n"};
    answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "loaded\n"};
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(std::string_view p) const { return root_ + std::string(p); }
  void put(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& p) const {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  systemdSystem sys;
  std::vector<std::string> calls;
  std::map<std::string, Ran> answers;
  bool unreachable = false;
  std::string own;
  std::chrono::steady_clock::time_point now{};

 private:
  static inline int next_ = 0;
  std::string root_;
};

TEST(InstallUnit, CopiedProgram) {
  Machine m;
  auto r = installUnit(m.sys);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "/usr/local/bin/vintrel-agent");
  EXPECT_FALSE(r->TrayPlaced);
  const std::string program = m.path("/usr/local/bin/vintrel-agent");
  EXPECT_EQ(m.read(program), "the agent's bytes");
  EXPECT_EQ(Machine::mode(program), 0755u);
  const std::string unit = m.path("/etc/systemd/system/vintrel-agent.service");
  EXPECT_EQ(Machine::mode(unit), 0644u);
  const std::string text = m.read(unit);
  EXPECT_NE(text.find("\nExecStart=/usr/local/bin/vintrel-agent run\n"), std::string::npos);
  EXPECT_NE(text.find("\nLoadCredential=config.json:/etc/vintrel-agent/config.json\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(program + ".new"));
  const std::vector<std::string> want = {"daemon-reload", "enable vintrel-agent.service",
                                         "restart vintrel-agent.service",
                                         "is-active vintrel-agent.service"};
  EXPECT_EQ(m.calls, want);

  // Again, run from the installed copy itself: nothing to copy, the unit written again.
  m.own = program;
  m.put(unit, "an old unit");
  m.calls.clear();
  ASSERT_TRUE(installUnit(m.sys));
  EXPECT_EQ(m.read(program), "the agent's bytes");
  EXPECT_EQ(m.read(unit), text);
  EXPECT_EQ(m.calls, want);
}

TEST(InstallUnit, PackagedProgramStaysWhereThePackagePutIt) {
  Machine m;
  m.own = m.path("/usr/bin/vintrel-agent");
  m.put(m.own, "the package's agent");
  auto r = installUnit(m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the package's unit /lib/systemd/system/vintrel-agent.service is missing: reinstall "
            "the package");
  EXPECT_TRUE(m.calls.empty());

  m.put(m.path("/lib/systemd/system/vintrel-agent.service"), unitText("/usr/bin/vintrel-agent"));
  r = installUnit(m.sys);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "/usr/bin/vintrel-agent");
  EXPECT_FALSE(fs::exists(m.path("/usr/local/bin/vintrel-agent")));
  EXPECT_FALSE(fs::exists(m.path("/etc/systemd/system/vintrel-agent.service")));
  EXPECT_EQ(m.calls.size(), 4u);
}

TEST(InstallUnit, StartFailures) {
  struct Case {
    const char* what;
    std::map<std::string, Ran> answers;
    const char* want;
  };
  const Case cases[] = {
      {"restart refused",
       {{"restart vintrel-agent.service", Ran{1, ""}}},
       "installed, but it didn't start (see journalctl -u vintrel-agent): couldn't start the "
       "service: systemctl ended with status 1"},
      {"failed at once",
       {{"is-active vintrel-agent.service", Ran{3, "failed\n"}}},
       "installed, but it didn't start (see journalctl -u vintrel-agent): it's failed"},
      {"never active",
       {{"is-active vintrel-agent.service", Ran{3, "activating\n"}}},
       "installed, but it didn't start (see journalctl -u vintrel-agent): it's activating"},
      {"enable refused",
       {{"enable vintrel-agent.service", Ran{1, ""}}},
       "couldn't enable the service: systemctl ended with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    for (const auto& [k, v] : c.answers) m.answers[k] = v;
    auto r = installUnit(m.sys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  Machine m;
  m.unreachable = true;
  auto r = installUnit(m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "couldn't reload systemd's units: no systemctl here");
}

TEST(InstallUnit, OneAtATime) {
  Machine m;
  const std::string lock = m.path("/run/lock/vintrel-agent-install.lock");
  fs::create_directories(fs::path(lock).parent_path());
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = installUnit(m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "another installation of the agent is running: try again when it's done");
  auto u = uninstallUnit(m.sys);
  ASSERT_FALSE(u);
  EXPECT_TRUE(m.calls.empty());
  ::close(fd);
  EXPECT_TRUE(installUnit(m.sys));
}

TEST(UninstallUnit, RemovesTheCopyAndItsUnit) {
  Machine m;
  ASSERT_TRUE(installUnit(m.sys));
  m.calls.clear();
  auto removed = uninstallUnit(m.sys);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (Removed{true, true}));
  EXPECT_FALSE(fs::exists(m.path("/usr/local/bin/vintrel-agent")));
  EXPECT_FALSE(fs::exists(m.path("/etc/systemd/system/vintrel-agent.service")));
  const std::vector<std::string> want = {"show --property=LoadState --value vintrel-agent.service",
                                         "disable --now vintrel-agent.service", "daemon-reload"};
  EXPECT_EQ(m.calls, want);

  // Nothing installed: no error, nothing stopped.
  m.answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "not-found\n"};
  m.calls.clear();
  removed = uninstallUnit(m.sys);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (Removed{false, false}));
  EXPECT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[1], "daemon-reload");
}

TEST(QueryUnit, States) {
  struct Case {
    const char* load;
    const char* active;
    bool root;
    Queried want;
  };
  const Case cases[] = {
      {"not-found\n", "inactive\n", true, {State::NotInstalled, false}},
      {"loaded\n", "active\n", true, {State::Running, true}},
      {"loaded\n", "active\n", false, {State::Running, false}},
      {"loaded\n", "activating\n", true, {State::Starting, true}},
      {"loaded\n", "deactivating\n", true, {State::Stopping, true}},
      {"loaded\n", "inactive\n", true, {State::Stopped, true}},
      {"loaded\n", "failed\n", true, {State::Stopped, true}},
      {"loaded\n", "something new\n", true, {State::Unknown, true}},
      {"masked\n", "inactive\n", true, {State::Unknown, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.load) + c.active);
    Machine m;
    m.answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, c.load};
    m.answers["is-active vintrel-agent.service"] = Ran{3, c.active};
    EXPECT_EQ(queryUnit(m.sys, c.root), c.want);
  }
  Machine m;
  m.unreachable = true;
  EXPECT_EQ(queryUnit(m.sys, true), (Queried{State::Unknown, false}));
}

TEST(RestartUnit, OnlyWhenInstalled) {
  Machine m;
  m.answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "not-found\n"};
  Restarted r = restartUnit(m.sys);
  EXPECT_FALSE(r.installed);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(m.calls.size(), 1u);

  m.answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "loaded\n"};
  m.answers["restart vintrel-agent.service"] = Ran{1, ""};
  r = restartUnit(m.sys);
  EXPECT_TRUE(r.installed);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "couldn't restart the service: systemctl ended with status 1");
}

// The unit as systemd itself reads it: no complaint from verify, and an exposure of at
// most 2.0 from security.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

TEST(UnitText, SystemdAcceptsItAndRatesItSafe) {
  int status = 0;
  run("command -v systemd-analyze", status);
  if (status != 0) GTEST_SKIP() << "no systemd-analyze here";
  Machine m;
  const std::string unit = m.path("/vintrel-agent.service");
  m.put(unit, unitText("/bin/true"));
  std::string out = run("systemd-analyze verify --man=no " + unit, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  out = run("systemd-analyze security --offline=true --no-pager " + unit, status);
  EXPECT_EQ(status, 0) << out;
  const std::string marker = "Overall exposure level for vintrel-agent.service: ";
  auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const double exposure = std::stod(out.substr(at + marker.size()));
  std::printf("exposure: %.1f\n", exposure);
  EXPECT_LE(exposure, 2.0) << out;
}

}  // namespace
}  // namespace vintrel::service
