#include "internal/service/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace vintrel::service {
namespace {

namespace fs = std::filesystem;

// A root folder for one test, and a systemctl that records its calls and answers from a
// table of "args" → (status, output).
class Machine {
 public:
  // The process id and a counter make the folder's name, so neither parallel test processes nor
  // several machines in one test share files. The functions set below hold `this`, so a Machine
  // must stay where it was built.
  Machine()
      : root_(testing::TempDir() + "vintrel-systemd-" + std::to_string(::getpid()) + "-" +
              std::to_string(next_++)) {
    fs::create_directories(root_);
    sys.root = root_;
    sys.systemctl = [this](const std::vector<std::string>& args) -> base::Result<Ran> {
      // The arguments joined by single spaces are both the record and the key into the tables:
      // {"enable", "x"} becomes "enable x".
      std::string line;
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      // Recorded before the unreachable check, so attempts that fail are listed too.
      calls.push_back(line);
      if (unreachable) return base::fail("no systemctl here");
      // The front answer is used up unless it's the last. With {failed, active}, the first call
      // gets "failed" and all later ones get "active".
      if (auto it = sequences.find(line); it != sequences.end() && !it->second.empty()) {
        Ran next = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return next;
      }
      if (auto it = answers.find(line); it != answers.end()) return it->second;
      // A command without an entry succeeds silently, so tests list just the answers that matter
      // to them.
      return Ran{0, ""};
    };
    // dpkg and dpkg-deb: recorded with paths below the root written from "/", and
    // answered by `tools`.
    sys.run = [this](const std::string& program,
                     const std::vector<std::string>& args) -> base::Result<Ran> {
      std::string line = program;
      for (const std::string& a : args) {
        line += " " + (a.starts_with(root_) ? a.substr(root_.size()) : a);
      }
      calls.push_back(line);
      // Without `tools` the program counts as one that couldn't be run, which is different from
      // one that ran and failed.
      if (!tools) return base::fail("no " + program + " here");
      // The tools get the real paths, not the shortened ones in the record, because they open
      // those files.
      return tools(program, args);
    };
    sys.out = [this](std::string_view text) { out += text; };
    sys.ownPath = [this]() -> base::Result<std::string> { return own; };
    sys.readFile = [](const std::string& path) -> base::Result<std::string> {
      std::ifstream f(path, std::ios::binary);
      if (!f) return base::fail("couldn't read " + path);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
    };
    // The two belong together: the wait loops sleep until `now` passes their limit. If sleep
    // didn't move it, a unit that never becomes active would hang the test.
    sys.clock.now = [this] { return now; };
    sys.clock.sleep = [this](std::chrono::milliseconds d) { now += d; };
    // A place that is neither the package's nor the copied one, so by default install has to copy
    // the program.
    own = path("/home/me/Downloads/vintrel-agent");
    put(own, "the agent's bytes");
    // By default the unit is known and running; tests overwrite these entries to break one thing
    // at a time.
    answers["is-active vintrel-agent.service"] = Ran{0, "active\n"};
    answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "loaded\n"};
  }
  ~Machine() {
    // With an error code remove_all reports failure without throwing, which in a destructor would
    // end the process.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // `p` starts with a slash, as the root is stored without one at its end.
  std::string path(std::string_view p) const { return root_ + std::string(p); }
  void put(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads as empty text, so tests that mean absence ask fs::exists instead.
  std::string read(const std::string& p) const {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    // 0 stands for a missing file. The mask keeps the permission bits with setuid, setgid and
    // sticky, and drops the file type.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  systemdSystem sys;
  std::vector<std::string> calls;
  std::map<std::string, Ran> answers;
  // Answers given in turn, the last one again and again; ahead of `answers`.
  std::map<std::string, std::vector<Ran>> sequences;
  std::function<base::Result<Ran>(const std::string&, const std::vector<std::string>&)> tools;
  std::string out;
  bool unreachable = false;
  std::string own;
  // Starts at the clock's zero; only differences matter to the code under test.
  std::chrono::steady_clock::time_point now{};

 private:
  // Shared by all machines in the process, so each gets its own number.
  static inline int next_ = 0;
  std::string root_;
};

TEST(InstallUnit, CopiedProgram) {
  Machine m;
  auto r = installUnit(m.sys);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "/usr/local/bin/vintrel-agent");
  // installUnit fills in Path alone, so this stays at its default.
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
  // The temporary name is gone because it was renamed, not copied.
  EXPECT_FALSE(fs::exists(program + ".new"));
  // The order matters: reload before enable and restart, and the wait last. One is-active is
  // enough here, as the first answer is already "active".
  const std::vector<std::string> want = {"daemon-reload", "enable vintrel-agent.service",
                                         "restart vintrel-agent.service",
                                         "is-active vintrel-agent.service"};
  EXPECT_EQ(m.calls, want);

  // Again, run from the installed copy itself: nothing to copy, the unit written again.
  m.own = program;
  // A different text is put in so the check below proves the unit is written again even though the
  // program isn't.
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
  // The package's program is there but its unit isn't. Install stops before its first systemctl
  // call, so systemd is left untouched.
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
  // The same four calls as for a copied program: reload, enable, restart and is-active.
  EXPECT_EQ(m.calls.size(), 4u);
}

TEST(InstallUnit, StartFailures) {
  // Each case breaks one step, and the text tells how far install came: "installed, but" appears
  // once the files are in place and the unit is enabled.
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
    // Only the named entries change; the rest keep the healthy defaults, so the step under test is
    // the one that fails.
    for (const auto& [k, v] : c.answers) m.answers[k] = v;
    auto r = installUnit(m.sys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // With systemctl unreachable, the first call already fails, and the message carries the reason
  // it couldn't run instead of a status.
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
  // flock belongs to the open file and not to the process, so this second descriptor stands in for
  // another process holding the lock.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The ten seconds pass on the fake clock in 50 sleeps of 200 ms, after which the lock is given
  // up.
  auto r = installUnit(m.sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "another installation of the agent is running: try again when it's done");
  auto u = uninstallUnit(m.sys);
  ASSERT_FALSE(u);
  // Both took the lock before anything else, so neither reached systemctl.
  EXPECT_TRUE(m.calls.empty());
  ::close(fd);
  // Closing the descriptor released the lock. The file itself is still there and is no obstacle.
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
  // The unit is looked up first, then stopped and disabled, and systemd reloads after the files
  // are gone.
  const std::vector<std::string> want = {"show --property=LoadState --value vintrel-agent.service",
                                         "disable --now vintrel-agent.service", "daemon-reload"};
  EXPECT_EQ(m.calls, want);

  // Nothing installed: no error, nothing stopped.
  m.answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "not-found\n"};
  m.calls.clear();
  removed = uninstallUnit(m.sys);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (Removed{false, false}));
  // The lookup and the reload remain; disable is left out, since systemctl would refuse an unknown
  // unit.
  EXPECT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[1], "daemon-reload");
}

// ---- updateUnit ----

// A machine with an installed agent and the package tools of a release of `version`,
// whose program is `program`. What the tools were handed is kept.
struct UpdateMachine : Machine {
  // An empty `version` makes the --field call fail, and `paired` writes the file whose presence
  // the update checks before it waits for a start.
  explicit UpdateMachine(std::string version = "0.4.0", bool paired = true) {
    if (paired) put(path("/etc/vintrel-agent/config.json"), "{}");
    tools = [this, version](const std::string& program,
                            const std::vector<std::string>& args) -> base::Result<Ran> {
      if (program == "dpkg-deb" && args.size() == 3 && args[0] == "--field") {
        // Read during the call, because the package file is deleted before updateUnit returns.
        handed = read(args[1]);
        return version.empty() ? Ran{2, ""} : Ran{0, version + "\n"};
      }
      if (program == "dpkg-deb" && args.size() == 3 && args[0] == "--extract") {
        if (!extracts) return Ran{2, ""};
        // Puts the program where a real unpacking would, under the target folder at the package's
        // own path.
        put(args[2] + "/usr/bin/vintrel-agent", "the new agent");
        return Ran{0, ""};
      }
      if (program == "dpkg" && args.size() == 2 && args[0] == "-i") {
        handed = read(args[1]);
        return Ran{dpkgStatus, ""};
      }
      // A call the update isn't expected to make fails with a status of its own, so it shows up in
      // the error text.
      return Ran{99, ""};
    };
  }
  base::Result<void> update() {
    return updateUnit(sys, "the signed package",
                      [this](const std::optional<std::string>& c) -> base::Result<void> {
                        // Stored before the refusal, so a test can see which version was judged
                        // either way.
                        carried = c;
                        if (refuse) return base::fail("refused: " + c.value_or("none"));
                        return {};
                      });
  }
  // A copied agent, run from its place in /usr/local/bin.
  void copied() {
    // Moves `own` to the copied place, which updateUnit recognises by the file being there.
    own = path("/usr/local/bin/vintrel-agent");
    put(own, "the current agent");
  }
  void packaged() {
    own = path("/usr/bin/vintrel-agent");
    put(own, "the package's agent");
  }
  // Nothing of the update is left in its folder.
  void expectNoLeftovers() const {
    const std::string folder = path("/var/lib/vintrel-agent/update");
    // The folder itself stays for the next update; just the package and its unpacked contents go.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
  }

  // What the package file held when a tool was given it.
  std::string handed;
  std::optional<std::string> carried;
  bool refuse = false;
  // When false, unpacking ends with status 2 and writes nothing.
  bool extracts = true;
  int dpkgStatus = 0;
};

// Paths appear as the record has them, without the test's root folder.
const char* const kField =
    "dpkg-deb --field /var/lib/vintrel-agent/update/vintrel-agent_amd64.deb Version";
const char* const kExtract =
    "dpkg-deb --extract /var/lib/vintrel-agent/update/vintrel-agent_amd64.deb "
    "/var/lib/vintrel-agent/update/contents";
const char* const kDpkgInstall = "dpkg -i /var/lib/vintrel-agent/update/vintrel-agent_amd64.deb";

TEST(UpdateUnit, ACopiedProgramIsRenamedOverAndTheUnitRestarted) {
  UpdateMachine m;
  m.copied();
  // A second name for the old file: writing into it would change this one too.
  const std::string kept = m.path("/kept");
  fs::create_hard_link(m.own, kept);
  auto r = m.update();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(m.handed, "the signed package");
  EXPECT_EQ(m.carried, "0.4.0");
  EXPECT_EQ(m.read(m.own), "the new agent");
  EXPECT_EQ(Machine::mode(m.own), 0755u);
  EXPECT_EQ(m.read(kept), "the current agent");
  EXPECT_FALSE(fs::exists(m.own + ".new"));
  // No reload is among the calls, as the unit's file doesn't change in an update.
  const std::vector<std::string> want = {kField, kExtract, "restart vintrel-agent.service",
                                         "is-active vintrel-agent.service"};
  EXPECT_EQ(m.calls, want);
  // The message about going back is printed only when the new program fails to start.
  EXPECT_EQ(m.out, "");
  m.expectNoLeftovers();

  // Not paired: the program is replaced and the unit, which can't start yet, left alone.
  UpdateMachine unpaired("0.4.0", false);
  unpaired.copied();
  ASSERT_TRUE(unpaired.update());
  EXPECT_EQ(unpaired.read(unpaired.own), "the new agent");
  // No restart and no is-active: the update returns right after the replacement.
  EXPECT_EQ(unpaired.calls, (std::vector<std::string>{kField, kExtract}));
}

TEST(UpdateUnit, TheCurrentProgramGoesBackWhenTheNewOneDoesntStart) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<Ran>> sequences;
    std::string error;
    std::string program;  // what is left in /usr/local/bin
  };
  const std::string didnt = "the new version didn't start (see journalctl -u vintrel-agent): ";
  // A list of two answers serves the new program first and the old one second, so going back
  // succeeds. A single answer repeats, so the old program fails in the same way and the error
  // names both failures.
  const Case cases[] = {
      {"restart refused",
       {{"restart vintrel-agent.service", {Ran{1, ""}, Ran{0, ""}}}},
       didnt + "couldn't restart the service: systemctl ended with status 1",
       "the current agent"},
      {"failed after starting",
       {{"is-active vintrel-agent.service", {Ran{3, "failed\n"}, Ran{0, "active\n"}}}},
       didnt + "it's failed", "the current agent"},
      {"never active",
       {{"is-active vintrel-agent.service", {Ran{3, "activating\n"}}}},
       didnt +
           "it's activating; putting the current version back failed too: it's activating",
       "the current agent"},
      {"the current one fails too",
       {{"is-active vintrel-agent.service", {Ran{3, "failed\n"}}}},
       didnt + "it's failed; putting the current version back failed too: it's failed",
       "the current agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine m;
    m.copied();
    m.sequences = c.sequences;
    auto r = m.update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // The old program is back in each case, even where it doesn't start either.
    EXPECT_EQ(m.read(m.own), c.program);
    EXPECT_EQ(Machine::mode(m.own), 0755u);
    EXPECT_EQ(m.out, "The new version didn't start, so the current one is going back in.\n");
    // Restarted twice: the new program, then the current one again.
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "restart vintrel-agent.service"), 2);
    m.expectNoLeftovers();
  }
}

TEST(UpdateUnit, ThePackagesAgentIsUpdatedByDpkg) {
  UpdateMachine m;
  m.packaged();
  auto r = m.update();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(m.handed, "the signed package");
  // The package's scripts restart the unit; the update waits for it.
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{kField, kDpkgInstall, "is-active vintrel-agent.service"}));
  EXPECT_EQ(m.read(m.own), "the package's agent");
  EXPECT_FALSE(fs::exists(m.path("/usr/local/bin/vintrel-agent")));
  m.expectNoLeftovers();

  // Without a copied program, a copy run from elsewhere updates the package too.
  UpdateMachine elsewhere("0.4.0", false);
  ASSERT_TRUE(elsewhere.update());
  EXPECT_EQ(elsewhere.calls, (std::vector<std::string>{kField, kDpkgInstall}));

  struct Case {
    // The first case stops at dpkg's status. In the second dpkg succeeds but the unit fails, and
    // the text tells the user how to go back by hand.
    const char* what;
    int dpkg;
    std::map<std::string, Ran> answers;
    std::string error;
  } cases[] = {
      {"dpkg fails", 1, {}, "couldn't install the package: dpkg ended with status 1"},
      {"the new version fails",
       0,
       {{"is-active vintrel-agent.service", Ran{3, "failed\n"}}},
       "the new version didn't start (see journalctl -u vintrel-agent): it's failed; dpkg "
       "keeps no earlier package to go back to: install the earlier release's package with "
       "sudo apt install ./vintrel-agent_<version>_amd64.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine f;
    f.packaged();
    f.dpkgStatus = c.dpkg;
    for (const auto& [k, v] : c.answers) f.answers[k] = v;
    auto e = f.update();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.error);
    f.expectNoLeftovers();
  }
}

// A package that isn't the release's version, or says none, changes nothing: no dpkg,
// no program replaced, no restart.
TEST(UpdateUnit, APackageOfAnotherVersionChangesNothing) {
  struct Case {
    const char* what;
    std::string version;  // what dpkg-deb says; empty: it fails
    bool packaged;
    std::string error;
  } cases[] = {
      {"copied, an older version", "0.3.0", false, "refused: 0.3.0"},
      {"packaged, an older version", "0.3.0", true, "refused: 0.3.0"},
      {"copied, no version", "", false, "refused: none"},
      {"packaged, no version", "", true, "refused: none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateMachine m(c.version);
    // The refusal comes before the two ways part, so both are tried with the same expectations.
    c.packaged ? m.packaged() : m.copied();
    const std::string before = m.read(m.own);
    m.refuse = true;
    auto r = m.update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // Asking for the version is the one command run.
    EXPECT_EQ(m.calls, (std::vector<std::string>{kField}));
    EXPECT_EQ(m.read(m.own), before);
    m.expectNoLeftovers();
  }
}

TEST(UpdateUnit, APackageWithoutAProgramLeavesTheCurrentOne) {
  UpdateMachine m;
  m.copied();
  // Unpacking fails before the current program is read or replaced, so there is nothing to put
  // back and no restart.
  m.extracts = false;
  auto r = m.update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "couldn't unpack the package: dpkg-deb ended with status 2");
  EXPECT_EQ(m.read(m.own), "the current agent");
  EXPECT_EQ(m.calls, (std::vector<std::string>{kField, kExtract}));
  m.expectNoLeftovers();
}

TEST(QueryUnit, States) {
  struct Case {
    const char* load;
    const char* active;
    bool root;
    // The second value is canControl: it follows `root` for a loaded unit and is false for the
    // rest, as in the masked row.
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
    // Status 3 is given even with "active", which shows that the word decides and not the status.
    m.answers["is-active vintrel-agent.service"] = Ran{3, c.active};
    EXPECT_EQ(queryUnit(m.sys, c.root), c.want);
  }
  Machine m;
  m.unreachable = true;
  // When systemctl can't be run the state is unknown, not "not installed", and root gains no
  // control.
  EXPECT_EQ(queryUnit(m.sys, true), (Queried{State::Unknown, false}));
}

TEST(RestartUnit, OnlyWhenInstalled) {
  Machine m;
  m.answers["show --property=LoadState --value vintrel-agent.service"] = Ran{0, "not-found\n"};
  Restarted r = restartUnit(m.sys);
  EXPECT_FALSE(r.installed);
  // Nothing was tried, so the result is a success; `installed` is what tells the two cases apart.
  EXPECT_TRUE(r.result);
  // Just the lookup; no restart is sent to a unit systemd doesn't know.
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
  // Standard error is joined to the output, so complaints from the tool land in the text the test
  // compares.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // This is a wait status and not a plain exit code; zero still means the command ended well,
  // which is all the callers check.
  status = ::pclose(p);
  return out;
}

TEST(UnitText, SystemdAcceptsItAndRatesItSafe) {
  int status = 0;
  run("command -v systemd-analyze", status);
  // Machines without the tool skip the test instead of failing it.
  if (status != 0) GTEST_SKIP() << "no systemd-analyze here";
  Machine m;
  // The file carries the unit's real name because the report's last line, searched for below,
  // repeats it.
  const std::string unit = m.path("/vintrel-agent.service");
  // verify checks that the program in ExecStart exists and can be run, and the agent needn't be
  // installed where the tests run.
  m.put(unit, unitText("/bin/true"));
  std::string out = run("systemd-analyze verify --man=no " + unit, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  // Offline mode rates the file itself, without a loaded unit or a running systemd.
  out = run("systemd-analyze security --offline=true --no-pager " + unit, status);
  EXPECT_EQ(status, 0) << out;
  const std::string marker = "Overall exposure level for vintrel-agent.service: ";
  auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  // stod stops at the first character that isn't part of the number, so "1.3 OK" would give 1.3.
  const double exposure = std::stod(out.substr(at + marker.size()));
  // Printed on success too, so a rise toward the limit can be seen before it fails the test.
  std::printf("exposure: %.1f\n", exposure);
  EXPECT_LE(exposure, 2.0) << out;
}

}  // namespace
}  // namespace vintrel::service
