/*
 * Runs the installer, the uninstaller, the file swap and the path helpers against in-memory fakes,
 * and compares results, error texts and the order of calls. A Machine ties the fakes together: its
 * seam() hands out function objects that point back into it, so it must outlive the call under
 * test and stay where it is. The fakes write to one shared Recorder, which makes order visible
 * across services, files, registry and handles. A test sets the Machine's state, names the calls
 * that are to fail, runs one operation, then reads the Recorder and the file map.
 */
#include "internal/service/install.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/config/protect.h"

namespace vintrel::service {
namespace {

using base::Result;
using namespace std::chrono_literals;

// Every call the installer makes, in order, as one line each; calls whose key (the first
// word) or whole line is in `failing` fail with "<key> failed".
struct Recorder {
  // Holds failed calls as well as successful ones. The closing of handles and OpenService are
  // pushed straight in, without going through call(), so `failing` has no effect on them.
  std::vector<std::string> calls;
  // A key fails each call of that kind, a whole line just one of them: "write" stops both copies,
  // while "write " + kTray + ".new" lets the agent's copy through and stops the tray's.
  std::set<std::string> failing;

  // The line is recorded before the failure is decided, so a failed call is in the list too;
  // after() depends on that to find it.
  Result<void> call(const std::string& key, const std::string& args = "") {
    std::string line = args.empty() ? key : key + " " + args;
    calls.push_back(line);
    // The error carries the key without its arguments, so expected texts stay short: a failing
    // rename reads "rename failed" whichever files it was for.
    if (failing.contains(key) || failing.contains(line)) return base::fail(key + " failed");
    return {};
  }
  // The calls after the first one that starts with `line`.
  std::vector<std::string> after(const std::string& line) const {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // A prefix is enough, so "SidInfo" finds "SidInfo 1". The match itself is left out, and when
      // it was the last call the result is an empty list.
      if (calls[i].starts_with(line)) return {calls.begin() + i + 1, calls.end()};
    }
    // A call that was not made gives this one-entry list rather than an empty one, so it can't be
    // mistaken for "nothing happened afterwards".
    return {"<" + line + " never called>"};
  }
};

std::string hex(std::uint32_t v) {
  // Enough for "0x", the eight digits of the largest 32-bit value and the terminating null, 11
  // characters in all.
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// A service that stops when told and runs when started, unless `neverRuns`.
class fakeService final : public scmService {
 public:
  // The Recorder is kept by reference and written to in the destructor, so it has to outlive the
  // service.
  fakeService(Recorder& r, std::uint32_t state, bool neverRuns, std::string line)
      : r_(r), state_(state), neverRuns_(neverRuns), line_(std::move(line)) {}
  // Puts the release of the handle into the list, so tests can check that it happens on failing
  // paths too and that the service is closed before its manager.
  ~fakeService() override { r_.calls.push_back("CloseServiceHandle service"); }
  Result<std::uint32_t> state() override { return state_; }
  Result<void> stop() override {
    auto res = r_.call("ControlService", "STOP");
    // The state changes only when the call succeeded, and at once: the next state() already reads
    // kStopped, without a pending state between.
    if (res) state_ = win::kStopped;
    return res;
  }
  Result<void> start() override {
    auto res = r_.call("StartService");
    // With neverRuns the start itself succeeds but the state stays at kStartPending, so code that
    // waits for kRunning runs into its timeout.
    if (res) state_ = neverRuns_ ? win::kStartPending : win::kRunning;
    return res;
  }
  Result<void> changeConfig(const changeArgs& a) override {
    // Recorded as type in hex, start, error control, then command line, account and display name
    // in brackets, for example "ChangeServiceConfig 0x10 2 1 [...] [...] [...]". The brackets keep
    // an empty text visible and show where one with spaces ends.
    return r_.call("ChangeServiceConfig", hex(a.type) + " " + std::to_string(a.start) + " " +
                                              std::to_string(a.errorControl) + " [" +
                                              a.commandLine + "] [" + a.account + "] [" +
                                              a.displayName + "]");
  }
  Result<void> setSidType(std::uint32_t t) override {
    return r_.call("SidInfo", std::to_string(t));
  }
  Result<void> setDelayedAutoStart(bool d) override {
    return r_.call("DelayedAutoStart", d ? "on" : "off");
  }
  Result<void> setDescription(std::string_view text) override {
    return r_.call("Description", "[" + std::string(text) + "]");
  }
  Result<void> setFailureActions(std::uint32_t reset,
                                 std::span<const failureAction> actions) override {
    // Builds "reset <n>" followed by type/delay pairs in the order given, the delay in
    // milliseconds: "reset 86400, 1/10000, 1/30000" has two actions, after 10 and 30 seconds.
    std::string args = "reset " + std::to_string(reset);
    for (const auto& a : actions) {
      args += ", " + std::to_string(a.type) + "/" + std::to_string(a.delayMs);
    }
    return r_.call("FailureActions", args);
  }
  Result<void> setDACL(std::string_view sddl) override {
    return r_.call("SetSecurityInfo", std::string(sddl));
  }
  Result<void> remove() override { return r_.call("DeleteService"); }
  // The command line the service was found or created with. changeConfig() records a new one but
  // doesn't store it here.
  Result<std::string> commandLine() override { return line_; }

 private:
  Recorder& r_;
  std::uint32_t state_;
  bool neverRuns_;
  std::string line_;
};

class fakeManager final : public scmManager {
 public:
  // `existing` is the state of a service that is already registered; when it is empty, open()
  // finds none.
  fakeManager(Recorder& r, std::optional<std::uint32_t> existing, bool neverRuns, std::string line)
      : r_(r), existing_(existing), neverRuns_(neverRuns), line_(std::move(line)) {}
  ~fakeManager() override { r_.calls.push_back("CloseServiceHandle manager"); }
  Result<void> connect() override { return r_.call("OpenSCManager", hex(win::kManagerAllAccess)); }
  std::unique_ptr<scmService> open(std::string_view name) override {
    // Pushed directly, so opening can't be made to fail through `failing`; a service that isn't
    // there is modelled by an empty existing_ and a null result.
    r_.calls.push_back("OpenService " + std::string(name) + " " + hex(win::kServiceAllAccess));
    if (!existing_) return nullptr;
    // A new object starts from the state the manager was given, so a stop or start made through
    // one handle isn't seen through another.
    return std::make_unique<fakeService>(r_, *existing_, neverRuns_, line_);
  }
  Result<std::unique_ptr<scmService>> create(const createArgs& a) override {
    // The key is followed by the service name and the display name in brackets, then access and
    // type in hex, start and error control as decimals, and last the command line and the account
    // in brackets.
    auto r = r_.call("CreateService", a.name + " [" + a.displayName + "] " + hex(a.access) + " " +
                                          hex(a.type) + " " + std::to_string(a.start) + " " +
                                          std::to_string(a.errorControl) + " [" + a.commandLine +
                                          "] [" + a.account + "]");
    if (!r) return std::unexpected(r.error());
    // A created service starts out stopped and reports the command line it was created with, not
    // the manager's line_.
    return std::make_unique<fakeService>(r_, win::kStopped, neverRuns_, a.commandLine);
  }

 private:
  Recorder& r_;
  std::optional<std::uint32_t> existing_;
  bool neverRuns_;
  std::string line_;
};

// Files in memory. `busy` files can be renamed (as a running program can) but not
// deleted.
struct fakeFiles {
  Recorder& r;
  // Contents by full path. Keys are compared exactly, so unlike on Windows two spellings that
  // differ in case are two files here; folders have no entry of their own.
  std::map<std::string, std::string> files;
  std::set<std::string> busy;
  // The value that now() returns. It ends up in the names of files moved aside, which is why tests
  // expect ".old-42".
  std::int64_t clock = 42;

  // The function objects hold `this`, so the fakeFiles must outlive the returned fileSystem.
  // exists, oldFiles and now leave no entry in the Recorder, so expected lists don't show when
  // they were used.
  fileSystem seam() {
    return fileSystem{
        .makeDirs = [this](const std::string& f) { return r.call("makeDirs", f); },
        .write = [this](const std::string& p, std::string_view data) -> Result<void> {
          // An injected failure returns before the map is touched, so a failed write leaves no
          // partial file behind.
          if (auto res = r.call("write", p); !res) return res;
          files[p] = std::string(data);
          return {};
        },
        .exists = [this](const std::string& p) { return files.contains(p); },
        .rename = [this](const std::string& from, const std::string& to) -> Result<void> {
          if (auto res = r.call("rename", from + " -> " + to); !res) return res;
          auto it = files.find(from);
          // A missing source fails even without an injected failure, after the attempt was
          // recorded.
          if (it == files.end()) return base::fail("no " + from);
          // An existing target is silently replaced.
          files[to] = it->second;
          files.erase(from);
          // The lock moves with the file: a running program that was renamed aside still can't be
          // deleted under its new name.
          if (busy.erase(from)) busy.insert(to);
          return {};
        },
        .remove = [this](const std::string& p) -> Result<void> {
          if (auto res = r.call("remove", p); !res) return res;
          // Checked before the file is looked up, and without the notFound detail, so the caller
          // can tell a file in use from one that isn't there.
          if (busy.contains(p)) return base::fail("it is being used by another process");
          if (files.erase(p) == 0) {
            // The detail marks absence as its own kind of failure; uninstall relies on the
            // difference to count a missing file as nothing to do instead of trying it again.
            return base::fail(base::Error::withDetail("no such file", config::FileFault::notFound));
          }
          return {};
        },
        .removeDir = [this](const std::string& f) { return r.call("removeDir", f); },
        .deleteAtRestart = [this](const std::string& p) { (void)r.call("deleteAtRestart", p); },
        .oldFiles =
            [this](const std::string& folder) {
              std::vector<std::string> found;
              for (const auto& [p, _] : files) {
                // The backslash keeps a sibling such as "C:\Apps2" from matching the folder
                // "C:\Apps", and the search for ".old" begins after the folder, so a folder whose
                // own name contains ".old" doesn't make all its files match. Results come in the
                // map's order, sorted by path.
                if (p.starts_with(folder + "\\") && p.find(".old", folder.size()) != p.npos) {
                  found.push_back(p);
                }
              }
              return found;
            },
        .now = [this] { return clock; },
    };
  }
};

// A clock that moves only when the code sleeps.
struct fakeClock {
  // Starts at the clock's epoch; just the differences matter to the waits.
  std::chrono::steady_clock::time_point t{};
  // The sum of all sleeps, which tests use to check how long the code was prepared to wait.
  std::chrono::milliseconds slept{0};
  waitClock seam() {
    return waitClock{.now = [this] { return t; },
                     .sleep =
                         [this](std::chrono::milliseconds d) {
                           // Both move together, so a timeout of many seconds passes at once in
                           // real time while now() still reaches the deadline.
                           t += d;
                           slept += d;
                         }};
  }
};

// Has to stay above kAgent and kTray, which are built from it: objects like these are initialised
// in the order they are defined in the file.
const std::string kDir = R"(C:\Program Files\VintrelAgent)";
const std::string kAgent = kDir + R"(\vintrel-agent.exe)";
const std::string kTray = kDir + R"(\vintrel-agent-tray.exe)";
// The default place the installer runs from. It lies outside kDir, so the program has to be
// copied, and uninstall may delete the installed copy.
const std::string kDownload = R"(C:\Users\me\Downloads\vintrel-agent.exe)";
// System and administrators in full; interactive users may also start and stop it;
// service logons may only look.
const std::string kSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
const std::string kDesc =
    "Reports this PC's GPU, Ollama and ComfyUI to the vintrel dashboard every few seconds. "
    "Read-only.";

// A machine for the installer: its service (absent, or in a state), its files and the
// rest of what Install reaches.
struct Machine {
  // fs refers to this member, so a copied Machine would have files that still record into the
  // original's list. Tests create one and don't copy it.
  Recorder r;
  fakeFiles fs{r};
  fakeClock clock;
  // Empty means that no service is registered; otherwise the state in which it is found. The
  // installer's own changes don't come back here.
  std::optional<std::uint32_t> service;
  bool neverRuns = false;
  std::string serviceLine = "\"" + kAgent + "\" run";  // what the service runs
  std::string own = kDownload;
  bool ownKnown = true;
  // The folder for a new installation. When a registered service runs the agent from somewhere
  // else, that folder wins over this one.
  std::string dir = kDir;
  // The contents of the tray program. Empty means that there is none to install. The seam returns
  // a view into this string, so it mustn't change during a call.
  std::string tray = "TRAY";

  // The installer reads its own program, so there must be a file at `own`. A test that assigns
  // fs.files as a whole drops this entry unless it lists it again.
  Machine() { fs.files[kDownload] = "AGENT"; }

  installSystem seam() {
    return installSystem{
        .ownPath = [this]() -> Result<std::string> {
          if (!ownKnown) return base::fail("no own path");
          return own;
        },
        .readFile = [this](const std::string& p) -> Result<std::string> {
          if (auto res = r.call("read", p); !res) return std::unexpected(res.error());
          // at() throws for a path that isn't in the map, so an unplanned read ends the test
          // loudly instead of returning empty contents.
          return fs.files.at(p);
        },
        .trayPayload = [this] { return std::string_view(tray); },
        .installDir = [this] { return dir; },
        .protectInstallDir =
            [this](const std::string& d) { return r.call("protectInstallDir", d); },
        .manager = [this]() -> std::unique_ptr<scmManager> {
          // Built anew from the current fields at each request, so a test can change `service`
          // between two runs and the second one sees it.
          return std::make_unique<fakeManager>(r, service, neverRuns, serviceLine);
        },
        .registerEventSource = [this] { return r.call("RegisterEventSource"); },
        .deleteEventSource = [this] { (void)r.call("DeleteEventSource"); },
        .saveInfo =
            [this](std::string_view d, std::string_view n) {
              return r.call("SaveInfo", std::string(d) + " [" + std::string(n) + "]");
            },
        .deleteInfo = [this] { (void)r.call("DeleteInfo"); },
        .setRunAtSignIn =
            [this](std::string_view c) { return r.call("SetRunAtSignIn", std::string(c)); },
        .removeRunAtSignIn = [this] { return r.call("RemoveRunAtSignIn"); },
        .startAsSignedInUser =
            [this](const std::string& p) { return r.call("StartAsSignedInUser", p); },
        .files = fs.seam(),
        .clock = clock.seam(),
    };
  }
};

// An empty base falls back to the usual folder on C:. The last row shows the cleaning: in
// "D:/Apps//x/.." slashes become backslashes, the double one counts once and "x\.." cancels out,
// which leaves "D:\Apps".
TEST(Paths, InstallDirUnder) {
  struct Case {
    const char* programFiles;
    const char* want;
  } cases[] = {
      {R"(C:\Program Files)", R"(C:\Program Files\VintrelAgent)"},
      {"", R"(C:\Program Files\VintrelAgent)"},
      {R"(D:\Apps\)", R"(D:\Apps\VintrelAgent)"},
      {"D:/Apps//x/..", R"(D:\Apps\VintrelAgent)"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; without it all rows would report the same place in the
    // code.
    SCOPED_TRACE(c.programFiles);
    EXPECT_EQ(installDirUnder(c.programFiles), c.want);
  }
}

// Paths are cleaned first and then compared without regard to case. The Greek row ends in a final
// sigma, which shares its upper case with the ordinary sigma but not its lower case, so comparing
// lower-cased letters could miss it.
TEST(Paths, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"(C:\Program Files\VintrelAgent\vintrel-agent.exe)",
       R"(c:\PROGRAM FILES\vintrelagent\VINTREL-AGENT.EXE)", true},
      {R"(C:\Program Files\.\VintrelAgent\x\..\vintrel-agent.exe)",
       R"(C:/Program Files//VintrelAgent/vintrel-agent.exe)", true},
      {R"(C:\Prögram\Ä.exe)", R"(C:\PRÖGRAM\ä.exe)", true},  // beyond ASCII
      {R"(C:\Σίσυφος\a.exe)", R"(C:\σΊΣΥΦΟΣ\A.EXE)", true},
      // A character whose upper case is two characters isn't folded into them.
      {R"(C:\straße\a.exe)", R"(C:\STRASSE\a.exe)", false},
      {R"(C:\Program Files\VintrelAgent\vintrel-agent.exe)",
       R"(C:\Program Files\VintrelAgent\vintrel-agent-tray.exe)", false},
      {R"(C:\a\b.exe)", R"(D:\a\b.exe)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.same);
  }
}

// Quotes are added only for an empty argument or one with a space, a tab or a quote. Backslashes
// matter just before a quote: there they are doubled, plus one more to escape a quote that belongs
// to the text. So two backslashes and a quote become five and a quote, and two at the end of a
// quoted argument become four. Elsewhere they stay as they are.
TEST(Paths, QuoteArg) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\Apps\vintrel-agent.exe)", R"(C:\Apps\vintrel-agent.exe)"},
      {R"(C:\Program Files\a.exe)", R"("C:\Program Files\a.exe")"},
      {"C:\\tab\there\\a.exe", "\"C:\\tab\there\\a.exe\""},
      {R"(C:\a"b\c.exe)", R"("C:\a\"b\c.exe")"},
      {R"(C:\a b\\)", R"("C:\a b\\\\")"},  // backslashes before the closing quote doubled
      {R"(C:\a\\"b c)", R"("C:\a\\\\\"b c")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteArg(c.in), c.want);
  }
}

// The full order of a first installation. The folder gets its access list before a file is written
// into it, each program is written as ".new" and renamed, and the service is fully configured and
// registered before it starts. The tray program comes last, since it is the one step whose failure
// is tolerated. makeDirs appears twice because each file is placed by a separate call.
TEST(Install, FirstInstallFromADownloadFolder) {
  Machine m;
  auto got = install(m.seam(), "https://dash.example.com", "Lab PC");
  ASSERT_TRUE(got) << got.error().text();
  // Fields left out keep their defaults, so this also checks that nothing was taken over and no
  // tray problem was reported.
  EXPECT_EQ(*got, (InstallResult{.Path = kAgent, .TrayPlaced = true, .TrayStarted = true}));
  const std::vector<std::string> want = {
      "OpenSCManager 0xf003f",
      "OpenService VintrelAgent 0xf01ff",
      "protectInstallDir " + kDir,
      "read " + kDownload,
      "makeDirs " + kDir,
      "write " + kAgent + ".new",
      "rename " + kAgent + ".new -> " + kAgent,
      "makeDirs " + kDir,
      "write " + kTray + ".new",
      "rename " + kTray + ".new -> " + kTray,
      "CreateService VintrelAgent [Vintrel agent] 0xf01ff 0x10 2 1 [\"" + kAgent +
          "\" run] [NT AUTHORITY\\LocalService]",
      "SidInfo 1",
      "Description [" + kDesc + "]",
      "SetSecurityInfo " + kSDDL,
      "FailureActions reset 86400, 1/10000, 1/30000, 1/60000",
      "RegisterEventSource",
      "SaveInfo https://dash.example.com [Lab PC]",
      "SetRunAtSignIn \"" + kTray + "\"",
      "StartService",
      "StartAsSignedInUser " + kTray,
      "CloseServiceHandle service",
      "CloseServiceHandle manager",
  };
  EXPECT_EQ(m.r.calls, want);
  EXPECT_EQ(m.fs.files.at(kAgent), "AGENT");
  EXPECT_EQ(m.fs.files.at(kTray), "TRAY");
  // An exact count also shows that no ".new" file was left behind.
  EXPECT_EQ(m.fs.files.size(), 3u);  // the download, the agent and the tray program
}

// The installer runs from the installed file itself, so the agent is neither read nor written and
// only the tray program is swapped. The running service is stopped before the folder and files are
// touched, then updated instead of created, which adds the DelayedAutoStart step.
TEST(Install, AgainFromTheInstalledPathUpdatesInPlace) {
  Machine m;
  m.service = win::kRunning;
  // Differs from kAgent in case alone. An exact comparison would take it for another file and try
  // to read it, and the file map has no entry under this spelling.
  m.own = R"(c:\program files\VINTRELAGENT\Vintrel-Agent.EXE)";
  m.fs.files = {{kAgent, "AGENT"}, {kTray, "OLD TRAY"}};
  auto got = install(m.seam(), "https://dash.example.com", "Lab PC");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (InstallResult{.Path = kAgent, .TrayPlaced = true, .TrayStarted = true}));
  // The number is the fake file system's clock.
  const std::string aside = kTray + ".old-42";
  const std::vector<std::string> want = {
      "OpenSCManager 0xf003f",
      "OpenService VintrelAgent 0xf01ff",
      "ControlService STOP",
      "protectInstallDir " + kDir,
      "makeDirs " + kDir,
      "write " + kTray + ".new",
      "rename " + kTray + " -> " + aside,
      "rename " + kTray + ".new -> " + kTray,
      "remove " + aside,
      "ChangeServiceConfig 0x10 2 1 [\"" + kAgent +
          "\" run] [NT AUTHORITY\\LocalService] [Vintrel agent]",
      "SidInfo 1",
      "DelayedAutoStart off",
      "Description [" + kDesc + "]",
      "SetSecurityInfo " + kSDDL,
      "FailureActions reset 86400, 1/10000, 1/30000, 1/60000",
      "RegisterEventSource",
      "SaveInfo https://dash.example.com [Lab PC]",
      "SetRunAtSignIn \"" + kTray + "\"",
      "StartService",
      "StartAsSignedInUser " + kTray,
      "CloseServiceHandle service",
      "CloseServiceHandle manager",
  };
  EXPECT_EQ(m.r.calls, want);
  EXPECT_EQ(m.fs.files, (std::map<std::string, std::string>{{kAgent, "AGENT"}, {kTray, "TRAY"}}));
}

TEST(Install, CommandLineQuoting) {
  // A new service's path is quoted by the command-line rules; an existing service's always.
  struct Case {
    const char* dir;
    bool present;
    const char* want;
  } cases[] = {
      {R"(D:\Apps\VintrelAgent)", false, R"([D:\Apps\VintrelAgent\vintrel-agent.exe run])"},
      {R"(D:\Apps\VintrelAgent)", true, R"(["D:\Apps\VintrelAgent\vintrel-agent.exe" run])"},
      {R"(D:\My Apps\VintrelAgent)", false, R"(["D:\My Apps\VintrelAgent\vintrel-agent.exe" run])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Machine m;
    m.dir = c.dir;
    // For an existing service the folder is taken from this line, so it has to name the same
    // folder as m.dir for the row to hold. It is unquoted to show that an update puts the quotes
    // in.
    m.serviceLine = std::string(c.dir) + "\\vintrel-agent.exe run";
    if (c.present) m.service = win::kStopped;
    ASSERT_TRUE(install(m.seam(), "d", "n"));
    const std::string key = c.present ? "ChangeServiceConfig" : "CreateService";
    auto it = std::find_if(m.r.calls.begin(), m.r.calls.end(),
                           [&](const std::string& s) { return s.starts_with(key); });
    ASSERT_NE(it, m.r.calls.end());
    // Searches for the command line with its brackets, so an additional argument or a missing
    // quote would make the match fail.
    EXPECT_NE(it->find(c.want), std::string::npos) << *it;
  }
}

// programOf takes the first argument: leading blanks are skipped, quotes removed, and an unclosed
// quote runs to the end of the line. agentFolderOf goes further and gives a folder only when the
// file name is the agent's, compared without case, and a folder stands before it. The tray
// program's similar name doesn't count.
TEST(Paths, TheProgramOfAServicesCommandLine) {
  struct Case {
    const char* line;
    const char* program;
    std::optional<std::string> folder;
  } cases[] = {
      {R"("C:\Program Files\VintrelAgent\vintrel-agent.exe" run)",
       R"(C:\Program Files\VintrelAgent\vintrel-agent.exe)", R"(C:\Program Files\VintrelAgent)"},
      {R"(D:\Apps\VintrelAgent\VINTREL-AGENT.EXE run)", R"(D:\Apps\VintrelAgent\VINTREL-AGENT.EXE)",
       R"(D:\Apps\VintrelAgent)"},
      {" \t\"D:\\x\\vintrel-agent.exe\"", R"(D:\x\vintrel-agent.exe)", R"(D:\x)"},
      {R"(C:\Tools\other.exe --service)", R"(C:\Tools\other.exe)", std::nullopt},
      {R"("C:\Tools\vintrel-agent-tray.exe")", R"(C:\Tools\vintrel-agent-tray.exe)", std::nullopt},
      {"vintrel-agent.exe run", "vintrel-agent.exe", std::nullopt},  // no folder to go by
      {"", "", std::nullopt},
      {R"("unterminated)", "unterminated", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(programOf(c.line), c.program);
    EXPECT_EQ(agentFolderOf(c.line), c.folder);
  }
}

// Once the service exists, the installation is where it runs the agent from: install
// and uninstall go there even when ProgramFiles names another folder now. A service of
// this name that runs another program is taken over, and the result says what it ran.
TEST(Install, TheInstallationIsWhereTheServiceRunsIt) {
  // The folder a new installation would use now. The first row must stay out of it, and the second
  // must go there because the other program's folder says nothing about the agent.
  const std::string moved = R"(D:\New\VintrelAgent)";
  struct Case {
    const char* name;
    std::string line;
    // tookOver is the whole former command line, arguments included, not just the program; it is
    // empty when the service already ran the agent.
    std::string path, tookOver;
  } cases[] = {
      {"ProgramFiles changed since", "\"" + kAgent + "\" run", kAgent, ""},
      {"another program", R"(C:\Tools\other.exe --service)", moved + R"(\vintrel-agent.exe)",
       R"(C:\Tools\other.exe --service)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.dir = moved;
    m.service = win::kRunning;
    m.serviceLine = c.line;
    auto got = install(m.seam(), "d", "n");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Path, c.path);
    EXPECT_EQ(got->TookOver, c.tookOver);
    // The running copy is the download, so its contents must have arrived in the folder that was
    // chosen.
    EXPECT_EQ(m.fs.files.at(c.path), "AGENT");
    auto it = std::find_if(m.r.calls.begin(), m.r.calls.end(), [](const std::string& s) {
      return s.starts_with("ChangeServiceConfig");
    });
    ASSERT_NE(it, m.r.calls.end());
    EXPECT_NE(it->find("[\"" + c.path + "\" run]"), std::string::npos) << *it;
  }
}

// An install that fails after it stopped a running service starts it again, so a failed
// update in place doesn't leave the PC without reporting; one it found stopped stays so.
TEST(Install, AFailedInstallStartsAgainWhatItStopped) {
  struct Case {
    const char* name;
    std::uint32_t before;
    // Two points of failure: the first before the service is changed, the second after it was
    // updated but before the regular start. Both have to lead to the restart.
    std::string failing;
    bool startedAgain;
  } cases[] = {
      {"running, the copy fails", win::kRunning, "write " + kAgent + ".new", true},
      {"running, the event source fails", win::kRunning, "RegisterEventSource", true},
      {"stopped before", win::kStopped, "write " + kAgent + ".new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.service = c.before;
    m.r.failing = {c.failing};
    ASSERT_FALSE(install(m.seam(), "d", "n"));
    // Looks only past the failure, so a start that came earlier wouldn't count as the restart.
    const auto after = m.r.after(c.failing);
    const bool started = std::find(after.begin(), after.end(), "StartService") != after.end();
    EXPECT_EQ(started, c.startedAgain);
  }
}

// Files an interrupted swap left beside the installed ones go at the next install:
// deleted, or left for the restart when still in use.
TEST(Install, LeftOversOfInterruptedSwapsGo) {
  Machine m;
  m.service = win::kStopped;
  // An installed agent is there as well, so the run makes a swap of its own besides clearing up
  // after earlier ones.
  m.fs.files[kAgent] = "OLD AGENT";
  m.fs.files[kAgent + ".old-5"] = "OLDER";
  m.fs.files[kTray + ".old-6"] = "RUNNING TRAY";
  // Can't be deleted, like the file of a tray program that is still running.
  m.fs.busy = {kTray + ".old-6"};
  ASSERT_TRUE(install(m.seam(), "d", "n"));
  EXPECT_EQ(m.fs.files.count(kAgent + ".old-5"), 0u);
  EXPECT_EQ(m.fs.files.at(kAgent), "AGENT");
  const auto after = m.r.after("remove " + kTray + ".old-6");
  ASSERT_FALSE(after.empty());
  // The next recorded call after the single failed deletion. The file itself stays in the map
  // until then.
  EXPECT_EQ(after.front(), "deleteAtRestart " + kTray + ".old-6");
}

// The installation folder gets a list of its own, so a parent that lets users write
// doesn't let them replace the programs the service and every sign-in start; but only a
// folder of the agent's own name: a service that runs from a drive's root never has the
// root's list replaced.
TEST(Install, TheInstallationFolderGetsItsOwnList) {
  // In this notation O:BA makes the administrators the owner and P shuts out entries inherited
  // from the parent. System and administrators get full access, users may read and execute, and
  // OICI passes the entries on to files and folders inside.
  EXPECT_EQ(std::string(kInstallDirSDDL),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)");
  // The folder comes from the service's command line. In the last two rows it is a drive's root
  // and a shared folder, neither bearing the agent's folder name, so no list is set, yet the
  // installation still succeeds. The second row shows that case doesn't matter for the name.
  struct Case {
    const char* line;
    const char* protectedDir;  // null: none
  } cases[] = {
      {R"("D:\Apps\VintrelAgent\vintrel-agent.exe" run)", R"(D:\Apps\VintrelAgent)"},
      {R"("D:\Apps\vintrelagent\vintrel-agent.exe" run)", R"(D:\Apps\vintrelagent)"},
      {R"(C:\vintrel-agent.exe run)", nullptr},
      {R"("D:\Apps\vintrel-agent.exe" run)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Machine m;
    m.service = win::kStopped;
    m.serviceLine = c.line;
    ASSERT_TRUE(install(m.seam(), "d", "n"));
    std::vector<std::string> listed;
    for (const std::string& call : m.r.calls) {
      // 18 is the length of "protectInstallDir " with its space, so what remains is the folder.
      if (call.starts_with("protectInstallDir ")) listed.push_back(call.substr(18));
    }
    // Comparing whole lists also rejects a second call for the same folder or for a parent.
    EXPECT_EQ(listed, c.protectedDir ? std::vector<std::string>{c.protectedDir}
                                     : std::vector<std::string>{});
  }
  Machine m;
  m.r.failing = {"protectInstallDir"};
  auto got = install(m.seam(), "d", "n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "couldn't give " + kDir + " its access list: protectInstallDir failed");
  EXPECT_EQ(m.fs.files.count(kAgent), 0u) << "nothing placed in a folder without its list";
}

// An empty tray payload must leave no trace: no tray file, no sign-in entry and no start, while
// the rest of the installation succeeds.
TEST(Install, WithoutATrayProgram) {
  Machine m;
  m.tray = "";
  auto got = install(m.seam(), "d", "n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (InstallResult{.Path = kAgent}));
  for (const std::string& c : m.r.calls) {
    EXPECT_EQ(c.find("tray"), std::string::npos) << c;
    // Checked by name as well, since a call made with an empty argument wouldn't contain "tray".
    EXPECT_FALSE(c.starts_with("SetRunAtSignIn") || c.starts_with("StartAsSignedInUser")) << c;
  }
}

// By then the service is installed and running, so the result stays a success and carries the
// error's text in TrayProblem.
TEST(Install, TrayThatDoesNotStartIsANote) {
  Machine m;
  m.r.failing = {"StartAsSignedInUser"};
  auto got = install(m.seam(), "d", "n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (InstallResult{.Path = kAgent,
                                 .TrayPlaced = true,
                                 .TrayStarted = false,
                                 .TrayProblem = "StartAsSignedInUser failed"}));
}

// Makes one step fail per row and checks both the message and exactly what is done afterwards. A
// service created in the same run is deleted again if its basic settings fail, but kept once a
// later step such as the access list fails. An existing one that was stopped is started again.
// Handles are closed in each case.
TEST(Install, FailingSteps) {
  const std::vector<std::string> closeBoth = {"CloseServiceHandle service",
                                              "CloseServiceHandle manager"};
  // For failures before a service was opened or created, when there is just the manager to close.
  const std::vector<std::string> closeManager = {"CloseServiceHandle manager"};
  // The service it found running, and stopped, is started again.
  const std::vector<std::string> startAgain = {"StartService", "CloseServiceHandle service",
                                               "CloseServiceHandle manager"};
  struct Case {
    const char* name;
    bool present;
    std::string failing;
    std::string wantError;
    std::vector<std::string> wantAfter;  // the calls after the failing one
    // For the row in which no call fails: the service accepts the start but doesn't reach the
    // running state. Its `failing` is "-", which matches no call.
    bool neverRuns = false;
  } cases[] = {
      {"connect", false, "OpenSCManager",
       "couldn't reach the service manager (run PowerShell as administrator): OpenSCManager "
       "failed",
       closeManager},
      {"stop", true, "ControlService", "couldn't stop the service: ControlService failed",
       closeBoth},
      {"read own file", false, "read", "read failed", closeManager},
      {"copy agent", false, "write " + kAgent + ".new",
       "couldn't copy the agent to " + kAgent + ": write failed", closeManager},
      {"copy tray", false, "write " + kTray + ".new",
       "couldn't copy the tray app to " + kTray + ": write failed", closeManager},
      {"create", false, "CreateService", "couldn't create the service: CreateService failed",
       closeManager},
      {"create: SID type",
       false,
       "SidInfo",
       "couldn't create the service: SidInfo failed",
       {"DeleteService", "CloseServiceHandle service", "CloseServiceHandle manager"}},
      {"create: description",
       false,
       "Description",
       "couldn't create the service: Description failed",
       {"DeleteService", "CloseServiceHandle service", "CloseServiceHandle manager"}},
      {"update", true, "ChangeServiceConfig",
       "couldn't update the service: ChangeServiceConfig failed", startAgain},
      {"update: SID type", true, "SidInfo", "couldn't update the service: SidInfo failed",
       startAgain},
      {"update: delayed start", true, "DelayedAutoStart",
       "couldn't update the service: DelayedAutoStart failed", startAgain},
      {"update: description", true, "Description",
       "couldn't update the service: Description failed", startAgain},
      {"access list", false, "SetSecurityInfo",
       "couldn't let signed-in users start and stop the service: SetSecurityInfo failed",
       closeBoth},
      {"recovery actions", true, "FailureActions",
       "couldn't set the service to restart itself: FailureActions failed", startAgain},
      {"event source", false, "RegisterEventSource",
       "couldn't register with the Event Log: RegisterEventSource failed", closeBoth},
      {"registry information", false, "SaveInfo", "SaveInfo failed", closeBoth},
      {"Run value", false, "SetRunAtSignIn",
       "couldn't start the tray app at sign-in: SetRunAtSignIn failed", closeBoth},
      {"start", false, "StartService",
       "installed, but it didn't start (see Event Viewer \u203a Windows Logs \u203a "
       "Application, source VintrelAgent): StartService failed",
       closeBoth},
      {"never running", false, "-",
       "installed, but it didn't start (see Event Viewer \u203a Windows Logs \u203a "
       "Application, source VintrelAgent): timed out waiting for the service",
       closeBoth, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Rows with a service find it running, so the installer has to stop it first and owes it a
    // restart if something fails later.
    if (c.present) m.service = win::kRunning;
    m.neverRuns = c.neverRuns;
    m.r.failing = {c.failing};
    auto got = install(m.seam(), "d", "n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantError);
    // Without a failing call there is nothing to count from, so the calls after the start are
    // checked: no tray start, just the two handles closing.
    const std::string last = c.neverRuns ? "StartService" : c.failing;
    EXPECT_EQ(m.r.after(last), c.wantAfter);
    if (c.neverRuns) {
      // The wait is measured on the fake clock, so the test itself doesn't take that long.
      EXPECT_GE(m.clock.slept, 15s);
    }
  }
}

// What was done before a failing step stays done, and a second install completes it.
TEST(Install, SecondRunCompletesTheJob) {
  Machine m;
  m.r.failing = {"RegisterEventSource"};
  ASSERT_FALSE(install(m.seam(), "d", "n"));
  // The fakes don't remember that CreateService was called, so the test registers the service
  // itself.
  m.service = win::kStopped;  // created by the first run
  m.r.failing.clear();
  // Emptied so that the search below can't find the failed attempt of the first run.
  m.r.calls.clear();
  auto got = install(m.seam(), "d", "n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(std::find(m.r.calls.begin(), m.r.calls.end(), "RegisterEventSource"), m.r.calls.end());
  EXPECT_EQ(m.fs.files.at(kAgent), "AGENT");
}

// place() writes the new file beside the old one, moves the old one aside, renames the new one
// into place and then deletes the old. As the target is replaced by renames, a failure at any step
// leaves the old contents in full, under the old name or, when even the way back fails, under the
// name given in the error.
TEST(Place, Cases) {
  const std::string p = kTray;
  const std::string aside = p + ".old-42";
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files before;
    std::set<std::string> busy;
    // Several renames happen in one run, so rows that fail just one of them give the whole line
    // instead of the key.
    std::set<std::string> failing;
    std::string wantError;  // empty: success
    Files after;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"old absent",
       {},
       {},
       {},
       "",
       {{p, "NEW"}},
       {"makeDirs " + kDir, "write " + p + ".new", "rename " + p + ".new -> " + p}},
      {"old present",
       {{p, "OLD"}},
       {},
       {},
       "",
       {{p, "NEW"}},
       {"makeDirs " + kDir, "write " + p + ".new", "rename " + p + " -> " + aside,
        "rename " + p + ".new -> " + p, "remove " + aside}},
      {"old busy: deleted at restart",
       {{p, "OLD"}},
       {p},
       {},
       "",
       {{p, "NEW"}, {aside, "OLD"}},
       {"makeDirs " + kDir, "write " + p + ".new", "rename " + p + " -> " + aside,
        "rename " + p + ".new -> " + p, "remove " + aside, "deleteAtRestart " + aside}},
      {"folder can't be made",
       {{p, "OLD"}},
       {},
       {"makeDirs"},
       "makeDirs failed",
       {{p, "OLD"}},
       {"makeDirs " + kDir}},
      {"new file can't be written",
       {{p, "OLD"}},
       {},
       {"write"},
       "write failed",
       {{p, "OLD"}},
       {"makeDirs " + kDir, "write " + p + ".new"}},
      {"old can't be moved aside",
       {{p, "OLD"}},
       {},
       {"rename " + p + " -> " + aside},
       "rename failed",
       {{p, "OLD"}},
       {"makeDirs " + kDir, "write " + p + ".new", "rename " + p + " -> " + aside,
        "remove " + p + ".new"}},
      {"rename into place fails: the old file goes back",
       {{p, "OLD"}},
       {},
       {"rename " + p + ".new -> " + p},
       "rename failed",
       {{p, "OLD"}},
       {"makeDirs " + kDir, "write " + p + ".new", "rename " + p + " -> " + aside,
        "rename " + p + ".new -> " + p, "remove " + p + ".new", "rename " + aside + " -> " + p}},
      {"moving it back fails too: it stays aside, both errors",
       {{p, "OLD"}},
       {},
       {"rename " + p + ".new -> " + p, "rename " + aside + " -> " + p},
       "rename failed; putting the old file back failed too, it is " + aside + ": rename failed",
       {{aside, "OLD"}},
       {"makeDirs " + kDir, "write " + p + ".new", "rename " + p + " -> " + aside,
        "rename " + p + ".new -> " + p, "remove " + p + ".new", "rename " + aside + " -> " + p}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.failing = c.failing;
    fakeFiles fs{r};
    fs.files = c.before;
    fs.busy = c.busy;
    auto got = place("NEW", p, fs.seam());
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
    }
    // The whole map is compared, so a ".new" file left behind after a failure would show up here.
    EXPECT_EQ(fs.files, c.after);
    EXPECT_EQ(r.calls, c.wantCalls);
  }
}

// The order matters to the outcome: the sign-in entry goes first, the service is stopped and
// deleted next, and registrations and files follow once it is gone. Files moved aside by earlier
// swaps are deleted with the installed ones.
TEST(Uninstall, RemovesTheServiceRegistrationsAndFiles) {
  Machine m;
  m.service = win::kRunning;
  m.fs.files = {{kDownload, "AGENT"},
                {kAgent, "AGENT"},
                {kTray, "TRAY"},
                {kAgent + ".old-7", "OLDER"},
                {kDir + "\\notes.txt", "kept"}};
  auto done = uninstall(m.seam());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (Removed{.Service = true, .Files = true}));
  const std::vector<std::string> want = {
      "RemoveRunAtSignIn",          "OpenSCManager 0xf003f", "OpenService VintrelAgent 0xf01ff",
      "ControlService STOP",        "DeleteService",         "CloseServiceHandle service",
      "CloseServiceHandle manager", "DeleteEventSource",     "DeleteInfo",
      "remove " + kAgent,           "remove " + kTray,       "remove " + kAgent + ".old-7",
      "removeDir " + kDir,
  };
  EXPECT_EQ(m.r.calls, want);
  // The user's own file in the folder and the download stay. The fake removeDir just records the
  // call, so this doesn't show what happens to a folder that isn't empty.
  EXPECT_EQ(m.fs.files, (std::map<std::string, std::string>{{kDownload, "AGENT"},
                                                            {kDir + "\\notes.txt", "kept"}}));
}

// The files go from where the service ran them, not from where ProgramFiles points now.
TEST(Uninstall, FromWhereTheServiceRanIt) {
  // Differs from the Machine's `dir`, which still names kDir, so files looked for there would
  // leave these two behind.
  const std::string old = R"(D:\Old\VintrelAgent)";
  Machine m;
  m.service = win::kRunning;
  m.serviceLine = "\"" + old + R"(\vintrel-agent.exe" run)";
  m.fs.files = {{kDownload, "AGENT"},
                {old + R"(\vintrel-agent.exe)", "AGENT"},
                {old + R"(\vintrel-agent-tray.exe)", "TRAY"}};
  auto done = uninstall(m.seam());
  ASSERT_TRUE(done);
  EXPECT_EQ(m.fs.files, (std::map<std::string, std::string>{{kDownload, "AGENT"}}));
  // The folder can go only after the files in it, so its removal is the last call.
  EXPECT_EQ(m.r.calls.back(), "removeDir " + old);
}

// Rows without an error still try to delete both programs, whether or not a service exists, except
// for the program that is running. Where the service can't be reached, stopped or deleted, nothing
// else is removed, so uninstall can be run again with the registrations and files still in place.
TEST(Uninstall, Cases) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> service;
    std::set<std::string> failing;
    std::string own;
    bool ownKnown;
    std::string wantError;                 // empty: success
    std::vector<std::string> wantRemoved;  // the files remove was called for
    // When false, the deletions find nothing. That is no error; it shows only in `Files` being
    // false.
    bool filesThere = true;
  } cases[] = {
      {"nothing installed: nothing found",
       std::nullopt,
       {},
       kDownload,
       true,
       "",
       {kAgent, kTray},
       false},
      {"not installed: the rest is still removed",
       std::nullopt,
       {},
       kDownload,
       true,
       "",
       {kAgent, kTray}},
      {"run from the installed path: its own file is kept",
       win::kStopped,
       {},
       kAgent,
       true,
       "",
       {kTray}},
      {"own path unknown: both files go", win::kStopped, {}, "", false, "", {kAgent, kTray}},
      {"the Run value can't be removed: ignored",
       win::kStopped,
       {"RemoveRunAtSignIn"},
       kDownload,
       true,
       "",
       {kAgent, kTray}},
      {"no service manager",
       win::kStopped,
       {"OpenSCManager"},
       kDownload,
       true,
       "couldn't reach the service manager (run PowerShell as administrator): OpenSCManager "
       "failed",
       {}},
      {"stop fails",
       win::kRunning,
       {"ControlService"},
       kDownload,
       true,
       "couldn't stop the service: ControlService failed",
       {}},
      {"delete fails",
       win::kStopped,
       {"DeleteService"},
       kDownload,
       true,
       "couldn't remove the service: DeleteService failed",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.service = c.service;
    m.r.failing = c.failing;
    m.own = c.own;
    m.ownKnown = c.ownKnown;
    if (c.filesThere) m.fs.files = {{kAgent, "A"}, {kTray, "T"}};
    auto got = uninstall(m.seam());
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Service, c.service.has_value());
      EXPECT_EQ(got->Files, c.filesThere);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
    }
    std::vector<std::string> removed;
    for (const std::string& call : m.r.calls) {
      // The space keeps "removeDir" out, and 7 is the length of the prefix with it.
      if (call.starts_with("remove ")) removed.push_back(call.substr(7));
      // Absent files must not be treated like files in use, which would be retried and then left
      // for the restart.
      EXPECT_FALSE(call.starts_with("deleteAtRestart")) << call;
    }
    EXPECT_EQ(removed, c.wantRemoved);
    // DeleteInfo comes after the service is gone, so it serves as the sign that uninstall got past
    // that point.
    const bool registrationsGone =
        std::find(m.r.calls.begin(), m.r.calls.end(), "DeleteInfo") != m.r.calls.end();
    EXPECT_EQ(registrationsGone, c.wantError.empty());
  }
}

// No service is set, so the test is about the files alone. One can be deleted at once and the
// other stays in use throughout.
TEST(Uninstall, FilesInUseAreTriedForTenSecondsThenLeftForTheRestart) {
  Machine m;
  m.fs.files = {{kAgent, "A"}, {kTray, "T"}};
  m.fs.busy = {kTray};
  ASSERT_TRUE(uninstall(m.seam()));
  EXPECT_FALSE(m.fs.files.contains(kAgent));
  EXPECT_GE(m.clock.slept, 10s);
  // The last sleep may overshoot the deadline by at most one interval.
  EXPECT_LE(m.clock.slept, 10s + 500ms);
  const auto tries = std::count(m.r.calls.begin(), m.r.calls.end(), "remove " + kTray);
  // At once, every half second up to the deadline, and once just past it.
  EXPECT_EQ(tries, 10s / 500ms + 2);
  // A file that is gone isn't tried again while the other one is waited for.
  EXPECT_EQ(std::count(m.r.calls.begin(), m.r.calls.end(), "remove " + kAgent), 1);
  EXPECT_EQ(m.r.after("deleteAtRestart " + kTray), (std::vector<std::string>{"removeDir " + kDir}));
}

TEST(Uninstall, AFileReleasedInTimeIsDeleted) {
  Machine m;
  m.fs.files = {{kAgent, "A"}, {kTray, "T"}};
  m.fs.busy = {kTray};
  installSystem sys = m.seam();
  // Replaces only the sleep. now() still reads m.clock.t, so this function has to advance it, or
  // the deadline would not come closer.
  sys.clock.sleep = [&](std::chrono::milliseconds d) {
    m.clock.t += d;
    m.clock.slept += d;
    if (m.clock.slept >= std::chrono::seconds(2)) m.fs.busy.clear();  // the tray program ended
  };
  ASSERT_TRUE(uninstall(sys));
  EXPECT_TRUE(m.fs.files.empty());
  // The tries at 0, 0.5, 1 and 1.5 seconds fail and the one at 2 seconds succeeds, so the waiting
  // ends as soon as the file is free.
  EXPECT_EQ(m.clock.slept, std::chrono::seconds(2));
  for (const std::string& call : m.r.calls) EXPECT_FALSE(call.starts_with("deleteAtRestart"));
}

// Checks names, values and order of the list together. An entry holds either a text or a number:
// numeric ones have an empty text, the others no number.
TEST(AppsEntry, ValuesForSettings) {
  using V = AppsValue;
  struct Case {
    const char* agent;
    const char* version;
    std::uint64_t bytes;
    std::vector<V> want;
  };
  const Case cases[] = {
      {R"(C:\Program Files\VintrelAgent\vintrel-agent.exe)",
       "1.4.2",
       3 * 1024 * 1024 + 1,
       {
           {"DisplayName", "Vintrel agent", std::nullopt},
           {"DisplayVersion", "1.4.2", std::nullopt},
           {"Publisher", "Vintrel", std::nullopt},
           {"EstimatedSize", "", 3073u},
           {"InstallLocation", R"(C:\Program Files\VintrelAgent)", std::nullopt},
           {"DisplayIcon", R"(C:\Program Files\VintrelAgent\vintrel-agent.exe)", std::nullopt},
           {"UninstallString",
            R"("C:\Program Files\VintrelAgent\vintrel-agent.exe" uninstall --from-settings)",
            std::nullopt},
           {"NoModify", "", 1u},
           {"NoRepair", "", 1u},
       }},
      // No space: the program needs no quotes; a path that isn't clean is cleaned; an
      // exact number of KiB isn't rounded up.
      {R"(D:\Apps\\VintrelAgent\.\vintrel-agent.exe)",
       "0.9.0-rc.1",
       2048,
       {
           {"DisplayName", "Vintrel agent", std::nullopt},
           {"DisplayVersion", "0.9.0-rc.1", std::nullopt},
           {"Publisher", "Vintrel", std::nullopt},
           {"EstimatedSize", "", 2u},
           {"InstallLocation", R"(D:\Apps\VintrelAgent)", std::nullopt},
           {"DisplayIcon", R"(D:\Apps\VintrelAgent\vintrel-agent.exe)", std::nullopt},
           {"UninstallString",
            R"(D:\Apps\VintrelAgent\vintrel-agent.exe uninstall --from-settings)", std::nullopt},
           {"NoModify", "", 1u},
           {"NoRepair", "", 1u},
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appsEntry(c.agent, c.version, c.bytes), c.want) << c.agent;
  }
  // The size in KiB: nothing is 0, a byte is 1, and a size past what a DWORD holds is
  // capped rather than wrapped.
  struct Size {
    // A size of 2 to the power of 50 bytes is 2 to the power of 40 KiB, more than 32 bits hold;
    // cut down to them it would read 0, so the largest value is expected instead.
    std::uint64_t bytes;
    std::uint32_t kib;
  } sizes[] = {{0, 0},    {1, 1},    {1023, 1},
               {1024, 1}, {1025, 2}, {std::uint64_t{1} << 50, 0xFFFFFFFFu}};
  for (const Size& s : sizes) {
    auto values = appsEntry(R"(C:\A\vintrel-agent.exe)", "1.0.0", s.bytes);
    // Confirms that the fourth entry is the size before its number is read, so a changed order
    // fails here with a clear message.
    EXPECT_EQ(values.at(3).name, "EstimatedSize");
    EXPECT_EQ(values.at(3).number, s.kib) << s.bytes;
  }
}

}  // namespace
}  // namespace vintrel::service
