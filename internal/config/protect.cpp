#include "internal/config/protect.h"

#include <atomic>
#include <chrono>
#include <random>
#include <utility>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/strings.h"
#include "internal/config/sid.h"

namespace vintrel::config {

namespace {

// The "P" after "D:" cuts the list off from the parent folder's entries. `inheritance` fills the
// flags field of all three entries: "OICI" gives "(A;OICI;FA;;;SY)", an empty text gives
// "(A;;FA;;;SY)".
std::string sddl(std::string_view inheritance, std::string_view sid) {
  std::string s = "D:P(A;";
  s += inheritance;
  s += ";FA;;;SY)(A;";
  s += inheritance;
  s += ";FA;;;BA)(A;";
  s += inheritance;
  s += ";FR;;;";
  s += sid;
  s += ")";
  return s;
}

bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

char sepOf(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// The length of the leading volume of a Windows path: "C:", "\\host\share", or a device
// path's "\\?\X" or "\\.\X". `p` uses "\" only.
std::size_t volumeLen(std::string_view p, PathStyle style) {
  if (style != PathStyle::windows || p.size() < 2) return 0;
  char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  if (p[0] != '\\' || p[1] != '\\') return 0;
  auto next = [&](std::size_t from) {
    std::size_t i = p.find('\\', from);
    return i == std::string_view::npos ? p.size() : i;
  };
  if (p.size() >= 4 && (p[2] == '.' || p[2] == '?') && p[3] == '\\') {
    return p.size() == 4 ? 4 : next(4);
  }
  // A share: a host name, one separator, a share name.
  std::size_t host = next(2);
  // "\\srv", "\\srv\\x" and "\\srv\..\x" name no share, so they have no volume; cleanPath then
  // takes the last one as a rooted path and gives "\x".
  if (host == 2 || host + 1 >= p.size() || p[host + 1] == '\\' || p[host + 1] == '.') return 0;
  return next(host + 1);
}

std::string fromSlash(std::string_view path, PathStyle style) {
  std::string p(path);
  if (style == PathStyle::windows) {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

}  // namespace

std::string dirSDDL(std::string_view sid) { return sddl("OICI", sid); }

std::string fileSDDL(std::string_view sid) { return sddl("", sid); }

DirSecurity dirSecurity(std::string_view sid) {
  return {"O:BA" + dirSDDL(sid), kOwnerInfo | kDaclInfo | kProtectedDaclInfo};
}

base::Result<void> protectDir(const std::string& folder) {
  return protectDirWith(folder, dirSecurity(ServiceSID(serviceName)));
}

base::Result<void> protectDirWith(const std::string& folder, const DirSecurity& security) {
  const PathStyle style = hostPathStyle;
  const std::string clean = cleanPath(folder, style);
  const std::string parent = dirOf(clean, style);
  if (parent != clean) {
    if (auto r = makeDirs(parent); !r) return base::fail(r.error());
  }
  auto created = createPrivateDir(clean, security);
  if (!created) return base::fail(created.error());
  if (*created) return {};
  return adoptDir(clean, security);
}

bool trustedOwner(std::string_view owner, const std::vector<std::string>& ours) {
  if (owner.empty()) return false;
  if (owner == kSystemSID || owner == kAdministratorsSID) return true;
  for (const std::string& id : ours) {
    if (owner == id) return true;
  }
  return false;
}

base::Error foreignOwner(std::string_view path, std::string_view ownerName) {
  return base::Error(std::string(path) + " belongs to " + std::string(ownerName) +
                     ", not to the administrators, so the agent won't use it: delete that " +
                     "folder (with what is in it), then run this again");
}


base::Result<void> protectFile(const std::string& path) {
  return setDACL(path, fileSDDL(ServiceSID(serviceName)));
}

std::string cleanPath(std::string_view path, PathStyle style) {
  const std::string p = fromSlash(path, style);
  const char sep = sepOf(style);
  const std::size_t volLen = volumeLen(p, style);
  std::string out = p.substr(0, volLen);
  std::string_view rest = std::string_view(p).substr(volLen);
  if (rest.empty()) {
    // A share name alone stays as it is; a drive alone means its current folder.
    if (volLen > 1 && p[0] == '\\' && p[1] == '\\') return out;
    return out + ".";
  }
  const bool rooted = isSep(rest[0], style);
  // The elements are views into p, so p must stay unchanged until they are joined.
  std::vector<std::string_view> elems;
  std::size_t fixed = 0;  // leading ".." elements of a relative path, which stay
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j], style)) ++j;
    std::string_view e = rest.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a named element can be taken back. In "a\b\..\..\..\c" the first two ".." remove b
      // and a, the third finds nothing and is kept, so fixed becomes 1 and the result is "..\c".
      if (elems.size() > fixed) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        fixed = elems.size();
      }
      continue;
    }
    elems.push_back(e);
  }
  if (rooted) out += sep;
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += sep;
    out += elems[k];
  }
  if (!rooted && elems.empty()) out += '.';
  return out;
}

bool samePath(std::string_view a, std::string_view b, PathStyle style) {
  const std::string ca = cleanPath(a, style);
  const std::string cb = cleanPath(b, style);
  return style == PathStyle::windows ? base::equalFoldASCII(ca, cb) : ca == cb;
}

std::string dirOf(std::string_view path, PathStyle style) {
  const std::string p = fromSlash(path, style);
  const std::size_t volLen = volumeLen(p, style);
  std::size_t end = p.size();
  while (end > volLen && !isSep(p[end - 1], style)) --end;
  // The slice still ends in its separator, so a root survives: for "C:\config.json" it is "\" and
  // the result is "C:\". For "C:config.json" it is empty, which cleans to "." and gives "C:.".
  std::string dir = cleanPath(std::string_view(p).substr(volLen, end - volLen), style);
  std::string vol = p.substr(0, volLen);
  if (dir == "." && volLen > 2) return vol;  // the folder of "\\host\share\x" is the share
  return vol + dir;
}

std::string defaultPathUnder(std::string_view programData, PathStyle style) {
  std::string base(programData);
  // Linux keeps a system program's settings in /etc; ProgramData, which nothing sets
  // there but the tests, moves the file as it does on Windows.
  if (base.empty() && style == PathStyle::posix) return "/etc/vintrel-agent/config.json";
  if (base.empty()) base = "C:\\ProgramData";
  const char sep = sepOf(style);
  return cleanPath(base + sep + "VintrelAgent" + sep + "config.json", style);
}

NewFile::NewFile(NewFile&& o) noexcept
    : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, -1)) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  // Without this check a self-assignment would close the very file it should keep.
  if (this != &o) {
    drop();
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() { drop(); }

std::string DefaultPath() {
  return defaultPathUnder(base::lookupEnv("ProgramData").value_or(""), hostPathStyle);
}

std::string randomName() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t v = 0;
  try {
    std::random_device rd;
    v = (std::uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    // No random device: the clock and the counter below still give a fresh name, and
    // callers create the file exclusively anyway.
  }
  v ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
       0x9E3779B97F4A7C15ULL;
  // fetch_add gives each call in the process its own number, even when several threads ask at
  // once.
  v ^= counter.fetch_add(1) * 0xBF58476D1CE4E5B9ULL;
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // The lowest digit comes first and there are always 12: v = 37 would give "110000000000".
  for (int i = 0; i < 12; ++i) {
    s += digits[v % 36];
    v /= 36;
  }
  return s;
}

}  // namespace vintrel::config
