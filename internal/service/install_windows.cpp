#include <windows.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/config/protect.h"
#include "internal/service/control_windows.h"
#include "internal/service/eventlog.h"
#include "internal/service/health.h"
#include "internal/service/info.h"
#include "internal/service/install.h"
#include "internal/service/session.h"

namespace vintrel::service {

using base::Result;

namespace {

using base::UniqueKey;

// Registry calls return their error code instead of setting the thread's last error, so the status
// has to be passed in.
Result<void> regError(LSTATUS st) { return base::fail(base::win32Error(static_cast<DWORD>(st))); }

Result<void> setValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  LSTATUS st = ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes);
  if (st != ERROR_SUCCESS) return regError(st);
  return {};
}

Result<void> setText(HKEY key, const wchar_t* name, DWORD type, std::string_view text) {
  const std::wstring wide = base::widen(text);
  // The registry counts bytes and expects the terminating null to be included: "abc" is stored as
  // (3 + 1) * 2 = 8 bytes.
  return setValue(key, name, type, wide.c_str(),
                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

Result<void> setDword(HKEY key, const wchar_t* name, DWORD value) {
  return setValue(key, name, REG_DWORD, &value, sizeof value);
}

// Best effort: a missing key passes silently, and a key that still has subkeys stays, because
// RegDeleteKeyExW won't remove it.
void deleteKey(std::string_view path) {
  (void)::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, base::widen(path).c_str(), KEY_WOW64_64KEY, 0);
}

Result<std::string> ownPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail(base::lastError("couldn't find the agent's own file"));
    // A truncated path returns the full buffer size, so only a smaller count means it fitted. With
    // 260 characters, a result of 260 retries with 520; a result of 40 trims the buffer to 40.
    if (n < buf.size()) {
      buf.resize(n);
      return base::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::uint64_t fileBytes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(base::widen(path).c_str(), GetFileExInfoStandard, &d)) return 0;
  return (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

// The Apps entry of the agent the service now runs, written afresh.
Result<void> saveAppsEntry(std::string_view version) {
  const std::string agent = InstalledAgent();
  const std::string tray =
      config::dirOf(agent, config::PathStyle::windows) + "\\vintrel-agent-tray.exe";
  deleteKey(kAppsKey);
  UniqueKey key;
  LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::widen(kAppsKey).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                 key.put(), nullptr);
  Result<void> r = st == ERROR_SUCCESS ? Result<void>{} : regError(st);
  for (const AppsValue& v : appsEntry(agent, version, fileBytes(agent) + fileBytes(tray))) {
    if (!r) break;
    const std::wstring name = base::widen(v.name);
    r = v.number ? setDword(key.get(), name.c_str(), *v.number)
                 : setText(key.get(), name.c_str(), REG_SZ, v.text);
  }
  if (!r) {
    return base::fail(base::wrap("couldn't add the agent to Settings \u203a Apps", r.error()));
  }
  return {};
}

}  // namespace

void deleteAtRestart(const std::string& path) {
  // The wide string is passed as a C string, so an embedded null would cut the path short and
  // schedule a different file for deletion.
  if (path.find('\0') != std::string::npos) return;
  (void)::MoveFileExW(base::widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// True for folders as well as files. A path whose attributes can't be read, for whatever reason,
// counts as absent.
bool pathExists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  return ::GetFileAttributesW(base::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Returns bare names, not full paths. The match is case-sensitive and may fall anywhere in the
// name, and an empty part matches every entry. A folder that can't be listed gives an empty
// result.
std::vector<std::string> entriesNamed(const std::string& folder, std::string_view part) {
  std::vector<std::string> found;
  if (folder.find('\0') != std::string::npos) return found;
  WIN32_FIND_DATAW d;
  HANDLE h = ::FindFirstFileExW(base::widen(folder + "\\*").c_str(), FindExInfoBasic, &d,
                                FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return found;
  do {
    std::string name = base::narrow(d.cFileName);
    // In a do-while loop, continue jumps to the condition, so the search still advances.
    if (name == "." || name == ".." || name.find(part) == std::string::npos) continue;
    found.push_back(std::move(name));
  } while (::FindNextFileW(h, &d));
  ::FindClose(h);
  return found;
}

// Overwrites in place, with no sharing while the file is open. A failure midway can leave only
// part of the data on disk.
Result<void> writeFile(const std::string& path, std::string_view data) {
  base::UniqueFile f(::CreateFileW(base::widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return base::fail(base::lastError("couldn't write " + path));
  while (!data.empty()) {
    // The cap of 1 MiB keeps the size within a DWORD; 2.5 MiB takes at least three writes. The
    // view then advances by what was actually written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(f.get(), data.data(), chunk, &wrote, nullptr)) {
      return base::fail(base::lastError("couldn't write " + path));
    }
    data.remove_prefix(wrote);
  }
  // Closed by hand so that an error at this point is reported. release() gives up ownership first,
  // so the destructor doesn't close the handle again.
  if (!::CloseHandle(f.release())) return base::fail(base::lastError("couldn't write " + path));
  return {};
}

Result<void> setRunAtSignIn(std::string_view commandLine) {
  UniqueKey key;
  LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::widen(kRunKey).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                 key.put(), nullptr);
  if (st != ERROR_SUCCESS) return regError(st);
  return setText(key.get(), base::widen(kRunValue).c_str(), REG_SZ, commandLine);
}

// Opens the key without creating it, so a missing key or value is returned as an error.
Result<void> removeRunAtSignIn() {
  UniqueKey key;
  LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::widen(kRunKey).c_str(), 0,
                               KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  if (st != ERROR_SUCCESS) return regError(st);
  st = ::RegDeleteValueW(key.get(), base::widen(kRunValue).c_str());
  if (st != ERROR_SUCCESS) return regError(st);
  return {};
}

// Starts from a fresh key so that no old values survive. The parent is only opened, never created,
// so its absence is an error.
Result<void> registerEventSource() {
  deleteKey(kEventSourceKey);
  const std::string_view path = kEventSourceKey;
  // Splits at the last backslash: "A\B\C" gives parent "A\B" and name "C".
  const std::string parent(path.substr(0, path.rfind('\\')));
  const std::string name(path.substr(path.rfind('\\') + 1));
  UniqueKey application;
  LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::widen(parent).c_str(), 0,
                               KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY, application.put());
  if (st != ERROR_SUCCESS) return regError(st);
  UniqueKey source;
  DWORD disposition = 0;
  st = ::RegCreateKeyExW(application.get(), base::widen(name).c_str(), 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                         source.put(), &disposition);
  if (st != ERROR_SUCCESS) return regError(st);
  // Creating a key also succeeds when it already exists, so the disposition is the only sign that
  // the earlier delete didn't work.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return base::fail("the key HKEY_LOCAL_MACHINE\\" + std::string(path) +
                      " already exists and couldn't be deleted");
  }
  if (auto r = setDword(source.get(), L"CustomSource", 1); !r) return r;
  // REG_EXPAND_SZ marks %SystemRoot% as a variable for the reader to expand.
  if (auto r = setText(source.get(), L"EventMessageFile", REG_EXPAND_SZ,
                       "%SystemRoot%\\System32\\EventCreate.exe");
      !r) {
    return r;
  }
  // Errors, warnings and information.
  return setDword(source.get(), L"TypesSupported",
                  EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
}

installSystem systemInstall(std::string_view tray, std::string_view version) {
  return installSystem{
      .ownPath = ownPath,
      .readFile = [](const std::string& path) { return config::readFile(path, 1u << 30); },
      .trayPayload = [tray] { return tray; },
      .installDir = [] { return installDir(); },
      .protectInstallDir =
          [](const std::string& dir) {
            return config::protectDirWith(
                dir, config::DirSecurity{std::string(kInstallDirSDDL),
                                         config::kOwnerInfo | config::kDaclInfo |
                                             config::kProtectedDaclInfo});
          },
      .manager = systemManager,
      .registerEventSource = registerEventSource,
      .deleteEventSource = [] { deleteKey(kEventSourceKey); },
      // The key of the service's health comes with the tray program's information, and
      // goes with it: before the service starts, which writes there.
      // The Apps entry too: by now the service names the agent it runs.
      .saveInfo = [version](std::string_view dashboard, std::string_view name) -> Result<void> {
        if (auto r = SaveInfo(dashboard, name); !r) return r;
        if (auto r = MakeHealthKey(); !r) return r;
        return saveAppsEntry(version);
      },
      .deleteInfo =
          [] {
            deleteKey(kAppsKey);
            deleteKey(base::narrow(kHealthKey));
            deleteKey(base::narrow(kInfoKey));
          },
      .setRunAtSignIn = setRunAtSignIn,
      .removeRunAtSignIn = removeRunAtSignIn,
      .startAsSignedInUser = [](const std::string& p) { return startAsSignedInUser(p); },
      .files = systemFiles(),
      .clock = systemClock(),
  };
}

std::string InstalledPath() {
  return config::cleanPath(installDir() + "\\vintrel-agent.exe", config::PathStyle::windows);
}

Result<InstallResult> Install(std::string_view dashboard, std::string_view name,
                              std::string_view tray, std::string_view version) {
  return install(systemInstall(tray, version), dashboard, name);
}

Result<Removed> Uninstall() { return uninstall(systemInstall({})); }

std::string InstalledAgent() {
  UniqueService manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager) {
    UniqueService s(
        ::OpenServiceW(manager.get(), base::widen(kServiceName).c_str(), SERVICE_QUERY_CONFIG));
    if (s) {
      if (auto line = configuredCommandLine(s.get()); line) {
        if (auto folder = agentFolderOf(*line)) {
          return config::cleanPath(*folder + "\\vintrel-agent.exe", config::PathStyle::windows);
        }
      }
    }
  }
  return InstalledPath();
}

}  // namespace vintrel::service
