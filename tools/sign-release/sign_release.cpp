#include "tools/sign-release/sign_release.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/flags.h"
#include "internal/release/base64.h"
#include "internal/release/ed25519.h"
#include "internal/release/key.h"
#include "internal/release/signing/signing.h"

extern char** environ;

namespace vintrel::signrelease {
namespace {

using base::fail;
using base::Result;
namespace signing = release::signing;

constexpr std::string_view kUsage =
    "Usage:\n"
    "  sign-release --key FILE [--test-key] ASSET...     writes ASSET.sig beside each\n"
    "  sign-release --new-key FILE                        makes a key pair: FILE and FILE.pub\n"
    "  sign-release --public FILE                         prints a private key's public half\n";

constexpr std::string_view kPrivateComment =
    "Vintrel agent release key (private half). Whoever holds this file can sign\n"
    "agent releases that every agent built with its public half installs: keep it\n"
    "offline, readable by its owner alone, and out of every repository.";
constexpr std::string_view kPublicComment =
    "Vintrel agent release key (public half). Build a release with\n"
    "  cmake ... -DVINTREL_RELEASE_KEY=<this file>";

// An empty file is no error: inserting nothing sets the fail bit of `s`, not of `f`, and the
// result is an empty string.
Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("couldn't read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return fail("couldn't read " + path);
  return s.str();
}

// Writes `data` to a new file (never over an existing one) with the given permission bits.
Result<void> writeNew(const std::string& path, std::string_view data, mode_t mode) {
  std::FILE* f = nullptr;
  // O_EXCL makes the check for an existing file and the creation one step. The mode applies from
  // creation on, so a private key never exists under wider bits; the umask can only take bits
  // away.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return fail("couldn't create " + path + ": " + std::strerror(errno));
  // On success `f` owns the descriptor and fclose closes both; on failure the descriptor is still
  // ours to close.
  f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return fail("couldn't write " + path + ": " + std::strerror(errno));
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a short write. Buffered data may
  // reach the disk only here, so its result counts too.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return fail("couldn't write " + path);
  return {};
}

// Writes `data` in place of `path` whole: to a new file beside it, then renamed over it.
Result<void> replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  // A leftover from a run that was stopped midway would make writeNew refuse the name.
  std::filesystem::remove(tmp);
  if (auto r = writeNew(tmp, data, 0644); !r) return r;
  std::error_code ec;
  // Both names are in one directory, so the rename happens in one step: a reader finds the old
  // signature or the new one, never a part.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail("couldn't write " + path + ": " + ec.message());
  return {};
}

std::string keyText(const release::Key& k) {
  return release::encodeBase64(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// readFile's errors name the path already; the parser sees only text, so its errors get the path
// here.
Result<signing::Seed> loadPrivate(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto seed = signing::readPrivateKeyFile(*text);
  if (!seed) return fail(path + ": " + seed.error().text());
  return seed;
}

bool isTestKey(const release::Key& k) { return keyText(k) == VINTREL_TEST_KEY_PUBLIC; }

// Whether an executable's bytes carry the key `k`, in either form a build may write it
// in: its base64 text or its 32 bytes.
bool carries(std::string_view bytes, const release::Key& k) {
  std::string_view raw(reinterpret_cast<const char*>(k.data()), k.size());
  return bytes.find(keyText(k)) != std::string_view::npos ||
         bytes.find(raw) != std::string_view::npos;
}

// An executable signed with `pub` must be a build that trusts `pub` and nothing weaker:
// a test build (the test key, whose private half is public) signed with a real key would
// install over real agents and then take releases that anyone can sign; and a build
// made with another key would refuse every later release signed with this one.
Result<void> checkCarriedKey(const std::string& exe, std::string_view bytes,
                             const release::Key& pub) {
  auto test = release::keyFromText(VINTREL_TEST_KEY_PUBLIC);
  if (!test) return fail("the test key built into sign-release isn't a key");
  if (!isTestKey(pub) && carries(bytes, *test)) {
    return fail(exe +
                " carries the test key: it is a test build, which takes releases that anyone "
                "can sign; sign a release build (configured with VINTREL_RELEASE_KEY)");
  }
  if (!carries(bytes, pub)) {
    return fail(exe + " doesn't carry the public half of the key it would be signed with (" +
                keyText(pub) +
                "): it was built with another key, so it would refuse every later release "
                "signed with this one");
  }
  return {};
}

Result<void> newKey(const std::string& path, const Output& o) {
  auto seed = signing::newSeed();
  if (!seed) return fail(seed.error());
  auto pub = signing::publicKeyOf(*seed);
  if (!pub) return fail(pub.error());
  std::string pubPath = path + ".pub";
  // Checked before the private key is written, or a stale .pub would leave a new private key
  // without its public half.
  if (std::filesystem::exists(pubPath)) return fail(pubPath + " is there already");
  if (auto r = writeNew(path, signing::privateKeyFile(*seed, kPrivateComment), 0600); !r) {
    return r;
  }
  if (auto r = writeNew(pubPath, signing::publicKeyFile(*pub, kPublicComment), 0644); !r) {
    return r;
  }
  o.out("Wrote the private key to " + path + " and the public key to " + pubPath + ".\n");
  o.out("Public key: " + keyText(*pub) + "\n");
  return {};
}

Result<void> printPublic(const std::string& path, const Output& o) {
  auto seed = loadPrivate(path);
  if (!seed) return fail(seed.error());
  auto pub = signing::publicKeyOf(*seed);
  if (!pub) return fail(pub.error());
  o.out(signing::publicKeyFile(*pub, kPublicComment));
  return {};
}

// The agent program a Debian package holds (dpkg-deb unpacks it into a folder of its
// own), whose bytes are what must carry the key; any other file is checked as it is.
Result<std::string> carrierOf(const std::string& file, const std::string& bytes) {
  if (!bytes.starts_with("!<arch>\n")) return bytes;
  std::string made =
      (std::filesystem::temp_directory_path() / "sign-release-XXXXXX").string();
  char* folder = made.data();
  if (::mkdtemp(folder) == nullptr) {
    return fail("couldn't unpack " + file + ": " + std::strerror(errno));
  }
  struct Drop {
    const char* f;
    ~Drop() {
      std::error_code ec;
      std::filesystem::remove_all(f, ec);
    }
  } drop{folder};
  std::string a0 = "dpkg-deb", a1 = "--extract", a2 = file, a3 = folder;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, "dpkg-deb", nullptr, nullptr, argv, environ); rc != 0) {
    return fail("couldn't run dpkg-deb to unpack " + file + ": " + std::strerror(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("couldn't unpack " + file + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("dpkg-deb couldn't unpack " + file);
  }
  auto program = readFile(std::string(folder) + "/usr/bin/vintrel-agent");
  if (!program) return fail(file + " holds no /usr/bin/vintrel-agent");
  return program;
}

// Signs every file, the Windows executable and the Linux package of one release alike.
// Each is read, checked and signed before any signature is written, so one refused file
// leaves no release half signed.
Result<void> signFiles(const std::string& keyPath, bool testKey,
                       const std::vector<std::string>& files, const Output& o) {
  auto seed = loadPrivate(keyPath);
  if (!seed) return fail(seed.error());
  auto pub = signing::publicKeyOf(*seed);
  if (!pub) return fail(pub.error());
  if (isTestKey(*pub) && !testKey) {
    return fail(keyPath +
                " is the test key, whose private half is public: it signs test releases only, "
                "with --test-key");
  }
  if (!isTestKey(*pub) && testKey) return fail("--test-key: " + keyPath + " isn't the test key");
  struct Signed {
    std::string path;
    std::string signature;
    std::size_t size;
  };
  std::vector<Signed> done;
  for (const std::string& exe : files) {
    auto bytes = readFile(exe);
    if (!bytes) return fail(bytes.error());
    auto carrier = carrierOf(exe, *bytes);
    if (!carrier) return fail(carrier.error());
    if (auto r = checkCarriedKey(exe, *carrier, *pub); !r) return r;
    auto sig = signing::sign(*seed, *bytes);
    if (!sig) return fail(sig.error());
    std::string raw(reinterpret_cast<const char*>(sig->data()), sig->size());
    // What the agent will check, checked here first.
    if (!release::verifyEd25519(*pub, *bytes, raw)) {
      return fail("the new signature of " + exe + " doesn't verify");
    }
    done.push_back({exe, std::move(raw), bytes->size()});
  }
  for (const Signed& d : done) {
    std::string sigPath = d.path + ".sig";
    if (auto r = replaceFile(sigPath, d.signature); !r) return r;
    o.out("Signed " + d.path + " (" + std::to_string(d.size) + " bytes) into " + sigPath +
          " with the key " + keyText(*pub) + (testKey ? " (the test key)" : "") + ".\n");
  }
  return {};
}

}  // namespace

int run(std::span<const std::string> args, const Output& o) {
  std::string key, newKeyPath, publicPath;
  bool testKey = false;
  base::FlagSet flags("sign-release");
  flags.setOutput(o.err);
  flags.addString("key", "the private key `file` to sign with", key);
  flags.addBool("test-key", "sign with the test key (test releases only)", testKey);
  flags.addString("new-key",
                  "make a new key pair: the private key in `file`, the public in file.pub",
                  newKeyPath);
  flags.addString("public", "print the public half of the private key in `file`", publicPath);
  auto rest = flags.parse(args);
  if (!rest) {
    if (rest.error().is(base::errHelp)) {
      o.err(kUsage);
      return 0;
    }
    return 2;
  }
  int modes = !key.empty() + !newKeyPath.empty() + !publicPath.empty();
  // Signing takes one file or more; the other modes none.
  if (modes != 1 || (key.empty() ? !rest->empty() : rest->empty())) {
    o.err(std::string(kUsage));
    return 2;
  }
  Result<void> r;
  if (!newKeyPath.empty()) {
    r = newKey(newKeyPath, o);
  } else if (!publicPath.empty()) {
    r = printPublic(publicPath, o);
  } else {
    r = signFiles(key, testKey, std::vector<std::string>(rest->begin(), rest->end()), o);
  }
  if (!r) {
    o.err("error: " + r.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vintrel::signrelease
