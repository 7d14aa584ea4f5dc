#include "internal/config/config.h"

#include "internal/config/protect.h"

namespace vintrel::config {

using base::Error;
using base::fail;
using base::Result;

const Error errNotPaired(
    "this PC isn't paired yet: run vintrel-agent pair <dashboard> <code> first");

namespace {

// Takes the file by value so it is closed on every way out, before its name is deleted.
Result<void> fillAndPlace(NewFile f, std::string_view content, const std::string& path) {
  if (auto r = f.write(content); !r) return r;
  if (auto r = f.close(); !r) return r;
  if (auto r = protectFile(f.path()); !r) return r;
  return renameReplacing(f.path(), path);
}

}  // namespace

Result<void> writePrivate(const std::string& path, std::string_view content) {
  const std::string folder = dirOf(path, hostPathStyle);
  if (auto r = protectDir(folder); !r) {
    return fail(base::wrap("couldn't make " + folder + " private", r.error()));
  }
  auto created = NewFile::createTemp(folder, ".config-", ".json");
  if (!created) return fail(created.error());
  const std::string temp = created->path();
  Result<void> result = fillAndPlace(std::move(*created), content, path);
  // After a successful rename the name is gone and this does nothing.
  (void)removeFile(temp);
  return result;
}

Result<void> Remove(const std::string& path) {
  if (auto r = removeFile(path); !r) {
    const FileFault* fault = r.error().as<FileFault>();
    if (fault == nullptr || *fault != FileFault::notFound) return r;
  }
  // Fails, as it should, when the folder still holds something.
  (void)removeDir(dirOf(path, hostPathStyle));
  return {};
}

}  // namespace vintrel::config
