#include "internal/config/config.h"

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/base/url.h"
#include "internal/config/protect.h"
#include "internal/config/sid.h"

namespace vintrel::config {

using base::Error;
using base::fail;
using base::Result;

const Error errNotPaired(
    "this PC isn't paired yet: run vintrel-agent pair <dashboard> <code> first");

namespace {

// Takes the file by value so it is closed on every way out, before its name is deleted.
// The list comes first: the folder may be readable by others, and the file must be
// private before the token is in it.
Result<void> fillAndPlace(NewFile f, std::string_view content, const std::string& path,
                          const Protection& protection) {
  if (auto r = protection.file(f.path()); !r) return r;
  if (auto r = f.write(content); !r) return r;
  if (auto r = f.close(); !r) return r;
  return renameReplacing(f.path(), path);
}

std::string defaultFolder() { return dirOf(DefaultPath(), hostPathStyle); }

// The host, with its port, as `text` writes it: what follows "scheme://" up to the path,
// the query or the fragment. `text` must have parsed as an address with a host and no user
// information. The parser's host is decoded, and a zone's "%25" written back as a bare "%"
// would no longer parse; the text as written always does, and to the same host.
std::string_view writtenHost(std::string_view text) {
  const std::size_t start = text.find(':') + 3;
  return text.substr(start, text.find_first_of("/?#", start) - start);
}

// Whether a parsed host name holds white space (the parser takes any byte from 0x80 up,
// so U+00A0 or U+2004 may get in, as they are or escaped). No host name holds it, and one
// at the end of the host would be trimmed off when the address is read again. An IPv6
// literal is checked by the parser; its zone may name an interface with a space.
bool holdsSpace(std::string_view host) {
  return !host.starts_with('[') && base::removeSpace(host).size() != host.size();
}

}  // namespace

Result<Config> Load(const std::string& path) {
  auto data = readFile(path, maxFileBytes);
  if (!data) {
    const base::Error& err = data.error();
    const FileFault* fault = err.as<FileFault>();
    if (fault == nullptr) return fail(err);
    switch (*fault) {
      case FileFault::notFound:
        return fail(errNotPaired);
      case FileFault::accessDenied:
        return fail(Error(onlyAdminsRead(path), err));
      case FileFault::tooLarge:
        return fail(Error(path + " isn't readable: " + err.text(), err));
    }
    return fail(err);
  }
  // Notepad and PowerShell's "-Encoding UTF8" start a UTF-8 file with a byte-order mark.
  std::string_view text = *data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Config config;
  if (auto r = base::json::decode(text, config); !r) {
    return fail(Error(path + " isn't readable: " + r.error().text(), r.error()));
  }
  if (config.token.empty() || config.dashboard.empty()) return fail(errNotPaired);
  return config;
}

Result<void> Save(const std::string& path, const Config& config) {
  auto text = base::json::encode(config, base::json::Style::Indented);
  if (!text) return fail(text.error());
  *text += '\n';
  return writePrivate(path, *text);
}

bool ownsFolder(std::string_view folder, bool created, std::string_view defaultFolder,
                PathStyle style) {
  return created || samePath(folder, defaultFolder, style);
}

const Protection& systemProtection() {
  static const Protection p{protectDir, protectFile};
  return p;
}

Result<void> writePrivate(const std::string& path, std::string_view content,
                          const Protection& protection) {
  const std::string folder = dirOf(path, hostPathStyle);
  // The folder itself is made with its private list given at creation, never with the
  // rights it would inherit for a moment.
  Result<bool> created = false;
  if (const std::string parent = dirOf(folder, hostPathStyle); parent != folder) {
    if (auto r = makeDirs(parent); !r) created = fail(r.error());
  }
  if (created) created = createPrivateDir(folder, dirSecurity(ServiceSID(serviceName)));
  if (!created) return fail(base::wrap("couldn't make " + folder + " private", created.error()));
  if (ownsFolder(folder, *created, defaultFolder(), hostPathStyle)) {
    if (auto r = protection.dir(folder); !r) {
      return fail(base::wrap("couldn't make " + folder + " private", r.error()));
    }
  }
  auto temp = NewFile::createTemp(folder, ".config-", ".json");
  if (!temp) return fail(temp.error());
  const std::string name = temp->path();
  Result<void> result = fillAndPlace(std::move(*temp), content, path, protection);
  // After a successful rename the name is gone and this does nothing.
  (void)removeFile(name);
  return result;
}

Result<bool> Remove(const std::string& path) {
  bool there = true;
  if (auto r = removeFile(path); !r) {
    const FileFault* fault = r.error().as<FileFault>();
    if (fault == nullptr || *fault != FileFault::notFound) return std::unexpected(r.error());
    there = false;
  }
  // Only the folder Save always makes private: any other may have been there before, and
  // an empty folder left behind does no harm. Fails, as it should, when the folder still
  // holds something.
  const std::string folder = dirOf(path, hostPathStyle);
  if (samePath(folder, defaultFolder(), hostPathStyle)) (void)removeDir(folder);
  return there;
}

Result<std::string> Dashboard(std::string_view text, bool allowHTTP) {
  const std::string_view t = base::trimSpace(text);
  auto u = base::parseURL(t);
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http") ||
      holdsSpace(u->host)) {
    return fail(base::quote(base::redactURL(t)) + " isn't the dashboard's address: give it like " +
                std::string(exampleDashboard));
  }
  if (u->user) return fail("the dashboard's address can't hold a name or password");
  if (u->scheme == "http" && !allowHTTP) {
    return fail(u->host +
                " is http, so the PC's token would cross the network unencrypted: use the "
                "dashboard's https address (or add --allow-http if you mean it)");
  }
  return u->scheme + "://" + std::string(writtenHost(t));
}

Result<std::string> App(std::string_view text, std::string_view example) {
  const std::string_view t = base::trimSpace(text);
  if (t.empty() || base::equalFoldASCII(t, "off")) return std::string();
  auto u = base::parseURL(t);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https") || u->user ||
      holdsSpace(u->host)) {
    return fail(base::quote(base::redactURL(t)) + " isn't an address like " + std::string(example) +
                " (or off)");
  }
  // The escaped form, so the address reads back as the same path when requests are
  // built on it.
  return u->scheme + "://" + std::string(writtenHost(t)) +
         std::string(base::trimRight(u->escapedPath(), "/"));
}

}  // namespace vintrel::config
