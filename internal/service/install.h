// Putting the agent on the machine as the service VintrelAgent and taking it off again:
// the installation folder and its two programs, the service's configuration, access
// list and recovery actions, its event source, the tray program's Run value, and the
// swap of a file that may be a running program. The steps are portable and run over
// the seams below; install_windows.cpp and scm_windows.cpp make the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/scm.h"
#include "internal/service/state.h"

namespace vintrel::service {

inline constexpr std::string_view kDisplayName = "Vintrel agent";
inline constexpr std::string_view kDescription =
    "Reports this PC's GPU, Ollama and ComfyUI to the vintrel dashboard every few seconds. "
    "Read-only.";
inline constexpr std::string_view kAccount = "NT AUTHORITY\\LocalService";
// System and administrators as usual; interactive users may also start and stop it (the
// tray program's buttons); service logons may only look.
inline constexpr std::string_view kServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
// Restart after 10, 30 and 60 s; the count of failures starts again after a day.
inline constexpr std::uint32_t kFailureResetSeconds = 86400;
inline constexpr failureAction kFailureActions[] = {
    {win::kActionRestart, 10000}, {win::kActionRestart, 30000}, {win::kActionRestart, 60000}};
// The machine-wide Run value that starts the tray program at every sign-in.
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "VintrelAgentTray";
inline constexpr std::string_view kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VintrelAgent";
// How long Uninstall waits for files that ending processes still hold, and how often it
// tries them again.
inline constexpr std::chrono::seconds kReleaseLimit{10};
inline constexpr std::chrono::milliseconds kReleaseRetry{500};

// The folder VintrelAgent under `programFiles`, or under C:\Program Files when that is
// empty.
std::string installDirUnder(std::string_view programFiles);
// installDirUnder the environment's ProgramFiles, read at each call.
std::string installDir();
// vintrel-agent.exe and vintrel-agent-tray.exe in installDir.
std::string InstalledPath();
std::string TrayPath();
// The agent's executable as the installed service runs it (its configured command line),
// else InstalledPath: where an update finds the copy it can roll back to.
std::string InstalledAgent();

// Whether two Windows paths name the same file by their text: equal once cleaned, letter
// case aside (each character's simple upper case, the comparison NTFS makes). Links and
// short names are not resolved.
bool samePath(std::string_view a, std::string_view b);

// `arg` as one argument of a Windows command line: as it is unless it is empty or holds a
// space, a tab or a double quote; else between double quotes, with each double quote
// escaped and the backslashes before it (and before the closing quote) doubled.
std::string quoteArg(std::string_view arg);

// The program of a Windows command line: its first argument, between its double quotes
// or up to the first space or tab.
std::string programOf(std::string_view commandLine);
// The installation folder a service's command line names: the folder of its program when
// that is vintrel-agent.exe (letter case aside); absent for any other program.
std::optional<std::string> agentFolderOf(std::string_view commandLine);

// The installation folder's own list, given at creation or to the folder found there:
// owner Administrators; the system and administrators full control; users read and
// execute (the tray program and "Install update" start the files in it); nothing
// inherited, so a parent that lets users write (D:\Apps, say) lets them write nothing
// here.
inline constexpr std::string_view kInstallDirSDDL =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
// Whether the installation folder `dir` gets kInstallDirSDDL: only a folder of the
// agent's own name, never one that a service's command line merely names (a drive's
// root, say), whose list is not the agent's to set.
bool ownsInstallDir(std::string_view dir);

// The agent's entry in Settings › Apps (and Programs and Features): one key under
// HKEY_LOCAL_MACHINE in the machine's native view, written at every install and deleted
// at uninstall.
inline constexpr std::string_view kAppsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VintrelAgent";
// The flag of the uninstall command that Settings runs: it asks for elevation, shows the
// result and waits for Enter before its window closes.
inline constexpr std::string_view kFromSettingsFlag = "from-settings";

// One value of the Apps entry: a REG_SZ text, or a REG_DWORD when `number` holds one.
struct AppsValue {
  std::string name;
  std::string text;
  std::optional<std::uint32_t> number;
  bool operator==(const AppsValue&) const = default;
};
// The Apps entry's values, in the order they are written, for the agent at `agentPath`
// of `version`, whose installed files take `bytes`: its size is given in KiB, rounded
// up (at most 0xFFFFFFFF).
std::vector<AppsValue> appsEntry(std::string_view agentPath, std::string_view version,
                                 std::uint64_t bytes);

// What Install did besides failing or not.
struct InstallResult {
  std::string Path;  // InstalledPath, where the agent now lives
  bool TrayPlaced = false;
  bool TrayStarted = false;
  std::string TrayProblem;  // why the placed tray program didn't start; else empty
  // The command line of a service of this name that ran another program, which is this
  // agent's service now; else empty.
  std::string TookOver;
  bool operator==(const InstallResult&) const = default;
};

// Installs the agent, or brings an installation up to date, and starts it. `tray` is the
// tray program the agent carries (embedded::Tray(), which this package can't reach: the
// tray program links it); empty: none, so no tray file, Run value or start. The first
// failure ends it, with nothing undone; running it again repeats every step.
[[nodiscard]] base::Result<InstallResult> Install(std::string_view dashboard, std::string_view name,
                                                  std::string_view tray, std::string_view version);
// What Uninstall found to remove.
struct Removed {
  bool Service = false;  // a service was there and is gone
  bool Files = false;    // some of the agent's files were there: deleted, or left for restart
  bool operator==(const Removed&) const = default;
};

// Stops and removes the service, its registrations and the installed files. A service
// that isn't there is no error; files still in use go at the next restart.
[[nodiscard]] base::Result<Removed> Uninstall();

// ---- The steps, over the calls they make ----

// The file operations of place and Uninstall.
struct fileSystem {
  // The folder and its missing parents.
  std::function<base::Result<void>(const std::string& folder)> makeDirs;
  // Creates or truncates `path` and writes all of `data`.
  std::function<base::Result<void>(const std::string& path, std::string_view data)> write;
  std::function<bool(const std::string& path)> exists;
  // Renames, replacing a file that `to` names.
  std::function<base::Result<void>(const std::string& from, const std::string& to)> rename;
  // Deletes a file; one that isn't there gives an error with config::FileFault::notFound.
  std::function<base::Result<void>(const std::string& path)> remove;
  // Deletes an empty folder.
  std::function<base::Result<void>(const std::string& folder)> removeDir;
  // Leaves `path` for deletion at the next restart; failures are ignored.
  std::function<void(const std::string& path)> deleteAtRestart;
  // The files in `folder` whose names match "*.old*", with their folder; none when the
  // folder can't be read.
  std::function<std::vector<std::string>(const std::string& folder)> oldFiles;
  // Nanoseconds since 1970-01-01 UTC.
  std::function<std::int64_t()> now;
};
const fileSystem& systemFiles();

// MoveFileEx with no new name and MOVEFILE_DELAY_UNTIL_REBOOT; every failure is ignored.
// (Natively nothing is scheduled.)
void deleteAtRestart(const std::string& path);
// Creates or truncates the ordinary file `path` and writes all of `data`.
[[nodiscard]] base::Result<void> writeFile(const std::string& path, std::string_view data);
// Whether anything (file or folder) stands at `path`.
bool pathExists(const std::string& path);
// The names of the entries of `folder` that hold `part`; none when it can't be read.
std::vector<std::string> entriesNamed(const std::string& folder, std::string_view part);

// The Run value of kRunKey, created or replaced, with `commandLine`.
[[nodiscard]] base::Result<void> setRunAtSignIn(std::string_view commandLine);
// The Run value deleted (the key is not created for it).
[[nodiscard]] base::Result<void> removeRunAtSignIn();
// The event source's key deleted (failures ignored), then created afresh with its three
// values; a key that is there even so is an error that names it.
[[nodiscard]] base::Result<void> registerEventSource();

// Puts `contents` at `path` even while the file there is a running program: written
// beside it as path.new; the old file moved aside to path.old-<nanoseconds>; the new one
// renamed into place, and when that fails the old one moved back (when that fails too,
// it stays aside and both errors are returned); only then the old one deleted, or left
// for deletion at restart when it is in use.
[[nodiscard]] base::Result<void> place(std::string_view contents, const std::string& path,
                                       const fileSystem& fs = systemFiles());

// What Install and Uninstall reach beyond the service control manager and the files.
struct installSystem {
  std::function<base::Result<std::string>()> ownPath;  // the running program's file
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  std::function<std::string_view()> trayPayload;  // empty: no tray program
  std::function<std::string()> installDir;
  // The installation folder made (or taken over) with kInstallDirSDDL.
  std::function<base::Result<void>(const std::string& dir)> protectInstallDir;
  std::function<std::unique_ptr<scmManager>()> manager;
  // The event source's key deleted, then written afresh.
  std::function<base::Result<void>()> registerEventSource;
  std::function<void()> deleteEventSource;  // failures ignored
  std::function<base::Result<void>(std::string_view dashboard, std::string_view name)> saveInfo;
  std::function<void()> deleteInfo;  // the key of SaveInfo, failures ignored
  std::function<base::Result<void>(std::string_view commandLine)> setRunAtSignIn;
  std::function<base::Result<void>()> removeRunAtSignIn;
  std::function<base::Result<void>(const std::string& program)> startAsSignedInUser;
  fileSystem files;
  waitClock clock;
};
// The machine's own, with `tray` as the tray program.
installSystem systemInstall(std::string_view tray, std::string_view version = {});

// The DACL of kServiceSDDL on `s`.
[[nodiscard]] base::Result<void> letUsersStartAndStop(scmService& s);

[[nodiscard]] base::Result<InstallResult> install(const installSystem& sys,
                                                  std::string_view dashboard,
                                                  std::string_view name);
[[nodiscard]] base::Result<Removed> uninstall(const installSystem& sys);

}  // namespace vintrel::service
