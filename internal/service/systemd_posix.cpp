/*
 * Installs, updates, removes, queries and restarts the agent's systemd unit by writing files under
 * a root folder and running systemctl and dpkg through the functions in systemdSystem. Install,
 * update and uninstall take a file lock first and hold it until they return, so their steps can't
 * interleave; query and restart take no lock. Files go in by rename, systemctl or the package's
 * scripts then restart the unit, and waitActive polls until it's active, has failed or time runs
 * out. Nothing is remembered between calls: how the agent was installed is worked out from the
 * running program's path and the files on disk.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "internal/base/stdstreams.h"
#include "internal/config/protect.h"
#include "internal/service/systemd.h"
#include "internal/service/update.h"

extern char** environ;

namespace vintrel::service {

using base::fail;
using base::Result;

namespace {

// `path` must start with a slash, since the root's own trailing ones are dropped: "/" gives
// "/run/x" and "/tmp/t/" gives "/tmp/t/run/x". Without that, the comparison of ownPath with these
// paths would fail on a doubled slash.
std::string under(const systemdSystem& sys, std::string_view path) {
  std::string p = sys.root;
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += path;
  return p;
}

std::string errnoText(int err) { return std::strerror(err); }

// Writes `data` beside `path` and renames it over `path`, so the file is never seen half
// written, and a running program keeps its old file.
Result<void> replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file shares the target's folder because rename works only within one filesystem.
  // A leftover from a broken run is deleted first, or O_EXCL below would refuse it.
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("couldn't write " + temp + ": " + errnoText(errno));
  // One write may take fewer bytes than asked, so each round drops what was written. Empty data
  // skips the loop and leaves an empty file.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("couldn't write " + temp + ": " + errnoText(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode as asked, whatever the umask took away.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail("couldn't write " + temp + ": " + errnoText(err));
  }
  // The data was flushed by fsync before this step, so the name doesn't come to point at contents
  // that are still unwritten.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail("couldn't put " + path + " in place: " + errnoText(err));
  }
  return {};
}

// The folders above `path` that are missing, readable by all as the system's are.
Result<void> makeParents(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // Ends the recursion: a bare name has no folder, and a slash at the start means the folder is
  // the root itself.
  if (slash == std::string::npos || slash == 0) return {};
  const std::string folder = path.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return {};
  // The upper folders come first, as mkdir makes one level at a time. EEXIST below is fine:
  // another process may have made the folder since the stat.
  if (auto r = makeParents(folder); !r) return r;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("couldn't create " + folder + ": " + errnoText(errno));
  }
  return {};
}

Result<Ran> systemctl(const systemdSystem& sys, std::vector<std::string> args) {
  return sys.systemctl(args);
}

// systemctl's run as an error, with what it said.
Result<void> check(const Result<Ran>& r, std::string_view what) {
  // A run that couldn't happen keeps its own cause; one that ended badly is told by its status, as
  // in "couldn't enable the service: systemctl ended with status 1".
  if (!r) return fail(base::wrap("couldn't " + std::string(what), r.error()));
  if (r->status != 0) {
    return fail("couldn't " + std::string(what) + ": systemctl ended with status " +
                std::to_string(r->status));
  }
  return {};
}

// Without a newline the whole text is the line, and empty text gives an empty line.
std::string firstLine(std::string_view s) {
  std::string line(s.substr(0, s.find('\n')));
  return line;
}

// Whether systemd knows the unit.
bool loaded(const systemdSystem& sys) {
  // systemctl show ends with 0 for an unknown unit too, so the printed word decides. A failed run
  // counts as not loaded.
  auto r = systemctl(sys, {"show", "--property=LoadState", "--value", std::string(kUnitName)});
  return r && r->status == 0 && firstLine(r->out) == "loaded";
}

std::string activeState(const systemdSystem& sys) {
  // is-active ends with a non-zero status for states such as "failed", so the status is ignored
  // and the word is returned. Empty means systemctl couldn't be run.
  auto r = systemctl(sys, {"is-active", std::string(kUnitName)});
  return r ? firstLine(r->out) : std::string();
}

// One machine-wide lock for the whole of an install or an uninstall, released when the
// process ends however it ends.
class UnitLock {
 public:
  static Result<UnitLock> take(const systemdSystem& sys) {
    const std::string path = under(sys, "/run/lock/vintrel-agent-install.lock");
    (void)makeParents(path);
    // O_CLOEXEC keeps systemctl and dpkg from inheriting the descriptor and holding the lock
    // longer than this process. The file stays on disk afterwards: if it were deleted, two
    // processes could lock different files of the same name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return fail("couldn't take the installation lock " + path + ": " + errnoText(errno));
    const auto until = sys.clock.now() + std::chrono::seconds(10);
    // LOCK_NB returns at once instead of blocking, which is what lets the ten-second limit work,
    // with a new try every 200 ms.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (sys.clock.now() >= until) {
        ::close(fd);
        return fail("another installation of the agent is running: try again when it's done");
      }
      sys.clock.sleep(std::chrono::milliseconds(200));
    }
    return UnitLock(fd);
  }
  // The source is left with -1, so its destructor doesn't close the descriptor and release the
  // lock while the new owner still counts on it.
  UnitLock(UnitLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UnitLock& operator=(UnitLock&&) = delete;
  ~UnitLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit UnitLock(int fd) : fd_(fd) {}
  int fd_;
};

// Waits for the unit to be active; an error says the state it was left in.
Result<void> waitActive(const systemdSystem& sys) {
  const auto until = sys.clock.now() + kStartLimit;
  for (;;) {
    // The state is read before the clock, so there is at least one query, and a unit that becomes
    // active right at the limit still passes.
    const std::string state = activeState(sys);
    if (state == "active") return {};
    // "failed" ends the wait at once. Others, such as "activating" or an empty answer, may still
    // change and are polled until the limit.
    if (state == "failed" || sys.clock.now() >= until) {
      return fail("it's " + (state.empty() ? std::string("unknown") : state));
    }
    sys.clock.sleep(kPollInterval);
  }
}

// Whether the PC is paired, so the unit's condition lets it start.
bool paired(const systemdSystem& sys) {
  // Looks at the file's presence and not its contents, like ConditionPathExists in unitText; both
  // must use the same path.
  struct stat st;
  return ::stat(under(sys, kUnitConfig).c_str(), &st) == 0;
}

// A tool's run as an error, with what it said.
Result<void> checkTool(const Result<Ran>& r, std::string_view tool, std::string_view what) {
  if (!r) return fail(base::wrap("couldn't " + std::string(what), r.error()));
  if (r->status != 0) {
    return fail("couldn't " + std::string(what) + ": " + std::string(tool) +
                " ended with status " + std::to_string(r->status));
  }
  return {};
}

// Runs `program` from PATH with `args`, no standard input and its output read, as
// systemctl and the package tools are run.
Result<Ran> runProgram(const std::string& program, const std::vector<std::string>& args) {
  // Both ends close on exec. The child keeps just the copy made as its standard output, so the
  // pipe ends when the child does.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("couldn't run " + program + ": " + errnoText(errno));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Its complaints (no systemd here, no such unit) are told by its status.
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // cargs points into these strings, so argv must stay unchanged until the spawn. The first entry
  // is the program's name, as programs expect.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence rc in the message.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, cargs.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail("couldn't run " + program + ": " + errnoText(rc));
  }
  Ran ran;
  char buf[4096];
  // Reading comes before waitpid: a child that fills the pipe would block, and waiting for it
  // first would hang both.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Past 1 MiB the output is still read but dropped, so the child can go on. The last piece kept
    // may go over by up to 4095 bytes.
    if (ran.out.size() < (1 << 20)) ran.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("couldn't run " + program + ": " + errnoText(errno));
  }
  // Death by a signal becomes 128 plus its number, as in shells: signal 9 gives 137. It is thus
  // never 0 and can't pass for success.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace

// The program's path goes into ExecStart unquoted, so it must hold no spaces.
std::string unitText(std::string_view program) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=Vintrel agent: reports this PC's GPU, Ollama and ComfyUI to the vintrel "
       "dashboard\n";
  // Wants pulls the target in and After sets the order; either one alone wouldn't give both.
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  // Not started until the PC is paired.
  t += "ConditionPathExists=" + std::string(kUnitConfig) + "\n";
  // With RestartSec=10s, a program that dies at once uses up its 20 starts in about 200 seconds,
  // well inside the 600, and the unit then stays failed.
  t += "StartLimitIntervalSec=600\n";
  t += "StartLimitBurst=20\n";
  t += "\n";
  t += "[Service]\n";
  // With exec, the start job succeeds only once the program has been executed, so a missing or
  // unrunnable file shows in systemctl restart's status.
  t += "Type=exec\n";
  t += "ExecStart=" + std::string(program) + " run\n";
  // The token reaches the service only as a credential: a copy of the root-only file
  // that only the service's own user can read.
  t += "LoadCredential=config.json:" + std::string(kUnitConfig) + "\n";
  // %d is the unit's credentials folder, and the file name must match the one before the colon in
  // LoadCredential.
  t += "Environment=VINTREL_AGENT_CONFIG=%d/config.json\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=10s\n";
  t += "TimeoutStopSec=10s\n";
  t += "DynamicUser=yes\n";
  t += "UMask=0077\n";
  t += "NoNewPrivileges=yes\n";
  // An empty value clears the set, leaving the service no capabilities.
  t += "CapabilityBoundingSet=\n";
  t += "AmbientCapabilities=\n";
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateUsers=yes\n";
  t += "PrivateIPC=yes\n";
  t += "ProtectProc=invisible\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "RemoveIPC=yes\n";
  t += "KeyringMode=private\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  // The tilde takes these groups out of what the line before allowed, so the order of the two
  // lines matters.
  t += "SystemCallFilter=~@privileged @resources\n";
  // A refused call fails with EPERM instead of killing the process.
  t += "SystemCallErrorNumber=EPERM\n";
  // NVIDIA's library needs its devices, and nothing else of /dev is needed.
  t += "DevicePolicy=closed\n";
  t += "DeviceAllow=/dev/nvidiactl rw\n";
  t += "DeviceAllow=/dev/nvidia-uvm rw\n";
  t += "DeviceAllow=char-nvidia-frontend rw\n";
  t += "\n";
  t += "[Install]\n";
  // systemctl enable reads this to link the unit into the boot.
  t += "WantedBy=multi-user.target\n";
  return t;
}

// "failed" counts as Stopped. Words not listed give Unknown, and so does the empty text
// activeState returns when systemctl can't be run.
State stateOfUnit(std::string_view active) {
  if (active == "active" || active == "reloading" || active == "refreshing") return State::Running;
  if (active == "activating") return State::Starting;
  if (active == "deactivating") return State::Stopping;
  if (active == "inactive" || active == "failed") return State::Stopped;
  return State::Unknown;
}

Result<InstallResult> installUnit(const systemdSystem& sys) {
  auto lock = UnitLock::take(sys);
  if (!lock) return fail(lock.error());
  auto own = sys.ownPath();
  if (!own) return fail(own.error());
  InstallResult result;
  const bool packaged = *own == under(sys, kPackageProgram);
  if (packaged) {
    // The package's program and unit stay where the package keeps them.
    result.Path = std::string(kPackageProgram);
    if (!config::readFile(under(sys, kPackageUnit), 1 << 20)) {
      return fail("the package's unit " + std::string(kPackageUnit) +
                  " is missing: reinstall the package");
    }
  } else {
    result.Path = std::string(kCopiedProgram);
    const std::string program = under(sys, kCopiedProgram);
    // Run from the installed copy there is nothing to copy, but the unit is still rewritten below,
    // so changes in unitText arrive. The program goes in before the unit that names it.
    if (*own != program) {
      auto bytes = sys.readFile(*own);
      if (!bytes) return fail(base::wrap("couldn't read the agent's own file", bytes.error()));
      if (auto r = makeParents(program); !r) return fail(r.error());
      if (auto r = replaceFile(program, *bytes, 0755); !r) return fail(r.error());
    }
    const std::string unit = under(sys, kCopiedUnit);
    if (auto r = makeParents(unit); !r) return fail(r.error());
    if (auto r = replaceFile(unit, unitText(kCopiedProgram), 0644); !r) return fail(r.error());
  }
  // systemd keeps unit files in memory, so without this, enable and restart could work from the
  // old text.
  if (auto r = check(systemctl(sys, {"daemon-reload"}), "reload systemd's units"); !r) {
    return fail(r.error());
  }
  if (auto r = check(systemctl(sys, {"enable", std::string(kUnitName)}), "enable the service");
      !r) {
    return fail(r.error());
  }
  // Restart also starts a stopped unit, and makes a running one take up the new program.
  if (auto r = check(systemctl(sys, {"restart", std::string(kUnitName)}), "start the service");
      !r) {
    return fail(
        base::wrap("installed, but it didn't start (see journalctl -u vintrel-agent)", r.error()));
  }
  if (auto r = waitActive(sys); !r) {
    return fail("installed, but it didn't start (see journalctl -u vintrel-agent): " +
                r.error().text());
  }
  return result;
}

Result<void> updateUnit(
    const systemdSystem& sys, std::string_view package,
    const std::function<Result<void>(const std::optional<std::string>& carried)>& accept) {
  auto lock = UnitLock::take(sys);
  if (!lock) return fail(lock.error());
  auto own = sys.ownPath();
  if (!own) return fail(own.error());
  const std::string program = under(sys, kCopiedProgram);
  // For example, a download run from a home folder updates the package when /usr/local/bin holds
  // no copy; when it does, that copy is replaced and not the download.
  struct stat st;
  // A copied program stands in /usr/local/bin; without one the package is the agent.
  const bool packaged =
      *own == under(sys, kPackageProgram) || ::lstat(program.c_str(), &st) != 0;

  const std::string folder = under(sys, kUpdateFolder);
  if (auto r = makeParents(folder); !r) return fail(r.error());
  if (auto r = config::protectDir(folder); !r) {
    return fail(base::wrap("couldn't make " + folder + " private", r.error()));
  }
  const std::string deb = folder + "/vintrel-agent_amd64.deb";
  const std::string tree = folder + "/contents";
  // Both go on every way out; what an earlier run left is no part of this one.
  struct Drop {
    // Declared after the lock and so destroyed before it: the folder is cleared while other
    // installs are still kept out.
    std::string a, b;
    ~Drop() {
      (void)removeAny(a);
      (void)removeAny(b);
    }
  } drop{deb, tree};
  (void)removeAny(deb);
  (void)removeAny(tree);
  if (auto r = createNew(deb, package); !r) return fail(r.error());

  // The package must be the release's version, or an older signed package could come
  // back under a newer tag.
  auto field = sys.run("dpkg-deb", {"--field", deb, "Version"});
  // A failed run, a bad status and an empty line all leave this absent, and `accept` decides what
  // that means.
  std::optional<std::string> carried;
  if (field && field->status == 0 && !firstLine(field->out).empty()) {
    carried = firstLine(field->out);
  }
  // Up to here only the update folder was touched, so a refusal leaves the installed agent as it
  // was.
  if (auto r = accept(carried); !r) return r;

  if (packaged) {
    // The package's scripts reload, enable and, when paired, restart the unit.
    if (auto r = checkTool(sys.run("dpkg", {"-i", deb}), "dpkg", "install the package"); !r) {
      return r;
    }
    // Unpaired, the unit's condition holds it back, and waiting would end in a false failure.
    if (!paired(sys)) return {};
    if (auto r = waitActive(sys); !r) {
      return fail("the new version didn't start (see journalctl -u vintrel-agent): " +
                  r.error().text() +
                  "; dpkg keeps no earlier package to go back to: install the earlier "
                  "release's package with sudo apt install ./vintrel-agent_<version>_amd64.deb");
    }
    return {};
  }

  if (auto r = checkTool(sys.run("dpkg-deb", {"--extract", deb, tree}), "dpkg-deb",
                         "unpack the package");
      !r) {
    return r;
  }
  auto fresh = sys.readFile(tree + std::string(kPackageProgram));
  if (!fresh) return fail(base::wrap("the package holds no program", fresh.error()));
  // Read before the replacement, as this copy in memory is what the way back relies on.
  auto previous = sys.readFile(program);
  if (!previous) return fail(base::wrap("couldn't keep the current program", previous.error()));
  if (auto r = replaceFile(program, *fresh, 0755); !r) return r;
  // Not paired: the unit doesn't start, and the new program waits for the pairing.
  if (!paired(sys)) return {};
  // The unit's file isn't rewritten by an update of a copied program, so no daemon-reload comes
  // first.
  auto started = check(systemctl(sys, {"restart", std::string(kUnitName)}), "restart the service");
  if (started) started = waitActive(sys);
  if (started) return {};

  const std::string failure =
      "the new version didn't start (see journalctl -u vintrel-agent): " + started.error().text();
  sys.out("The new version didn't start, so the current one is going back in.\n");
  auto back = replaceFile(program, *previous, 0755);
  if (back) back = check(systemctl(sys, {"restart", std::string(kUnitName)}), "restart the service");
  if (back) back = waitActive(sys);
  if (!back) {
    return fail(failure + "; putting the current version back failed too: " + back.error().text());
  }
  // An error even when the old program runs again, since the update didn't take place.
  return fail(failure);
}

Result<Removed> uninstallUnit(const systemdSystem& sys) {
  auto lock = UnitLock::take(sys);
  if (!lock) return fail(lock.error());
  Removed removed;
  // Stopping comes before the files go, and is skipped for an unknown unit, which systemctl would
  // refuse to disable.
  if (loaded(sys)) {
    if (auto r = check(systemctl(sys, {"disable", "--now", std::string(kUnitName)}),
                       "stop the service");
        !r) {
      return fail(r.error());
    }
    removed.Service = true;
  }
  // The unit goes first, so a failure halfway doesn't leave a unit naming a deleted program. The
  // package's own files aren't in this list.
  for (std::string_view p : {kCopiedUnit, kCopiedProgram}) {
    const std::string path = under(sys, p);
    if (::unlink(path.c_str()) == 0) {
      removed.Files = true;
    } else if (errno != ENOENT) {
      return fail("couldn't delete " + path + ": " + errnoText(errno));
    }
  }
  (void)systemctl(sys, {"daemon-reload"});
  return removed;
}

Queried queryUnit(const systemdSystem& sys, bool root) {
  // LoadState is asked first because is-active can't tell a missing unit from a stopped one.
  // Control is denied unless the unit is loaded.
  auto r = systemctl(sys, {"show", "--property=LoadState", "--value", std::string(kUnitName)});
  if (!r || r->status != 0) return {State::Unknown, false};
  const std::string load = firstLine(r->out);
  if (load == "not-found") return {State::NotInstalled, false};
  if (load != "loaded") return {State::Unknown, false};
  return {stateOfUnit(activeState(sys)), root};
}

Restarted restartUnit(const systemdSystem& sys) {
  // The empty result reads as success, so callers must look at the first field before it.
  if (!loaded(sys)) return {false, {}};
  return {true, check(systemctl(sys, {"restart", std::string(kUnitName)}), "restart the service")};
}

systemdSystem systemSystemd() {
  return systemdSystem{
      .root = "/",
      .systemctl = [](const std::vector<std::string>& args) -> Result<Ran> {
        return runProgram("systemctl", args);
      },
      .run = runProgram,
      .out = base::writeOut,
      .ownPath = []() -> Result<std::string> {
        char buf[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the length it returns.
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        if (n < 0) return fail("couldn't find the agent's own file: " + errnoText(errno));
        return std::string(buf, static_cast<std::size_t>(n));
      },
      .readFile = [](const std::string& path) { return config::readFile(path, 256u << 20); },
      .clock = systemClock(),
  };
}

}  // namespace vintrel::service
