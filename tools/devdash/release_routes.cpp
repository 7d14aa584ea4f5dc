// Gitea's release API over a folder of local releases (releases.h): the latest release
// of one repository, and its assets at Gitea's download addresses. The addresses in
// the answers name the host the request named, as a Gitea behind that name would.
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "tests/support/gitea_release.h"
#include "tools/devdash/releases.h"
#include "tools/devdash/routes.h"

namespace vintrel::devdash {

namespace {

const char* const kJSONType = "application/json;charset=utf-8";

// Download counts shared by the two routes. They live in memory, so they start from zero with each
// run.
struct Downloads {
  std::mutex mu;
  std::map<std::string, std::int64_t> count;  // by path
};

// Splits the configured owner/name at its first slash: vintrel/vintrel-agent gives vintrel and
// vintrel-agent. Without a slash, the whole text is the owner and the name is empty.
test::gitea::Repo repoFor(const httplib::Request& req, const Options& o) {
  test::gitea::Repo repo;
  repo.server = "http://" + req.get_header_value("Host");
  auto slash = o.releasesRepo.find('/');
  repo.owner = o.releasesRepo.substr(0, slash);
  repo.name = slash == std::string::npos ? "" : o.releasesRepo.substr(slash + 1);
  return repo;
}

// Starts from the repository's not-found answer and swaps the message, so a 404 and a 500 have the
// same members.
void refuse(httplib::Response& res, const test::gitea::Repo& repo, int status,
            std::string message) {
  auto r = repo.notFound();
  r.message = std::move(message);
  res.status = status;
  res.set_content(base::json::encode(r).value_or("{}"), kJSONType);
}

}  // namespace

void addReleaseRoutes(httplib::Server& http, Context& ctx) {
  // Each handler holds its own shared_ptr, which keeps the counts alive after this function
  // returns.
  auto downloads = std::make_shared<Downloads>();
  http.Get(
      R"(/api/v1/repos/([^/]+)/([^/]+)/releases/latest)",
      [&ctx, downloads](const httplib::Request& req, httplib::Response& res) {
        const Options& o = ctx.dashboard.options();
        auto repo = repoFor(req, o);
        // The request must name the one configured repository, letter case included. Without a
        // release folder the answer is the same 404.
        if (req.matches[1] != repo.owner || req.matches[2] != repo.name || o.releases.empty()) {
          return refuse(res, repo, 404, "The target couldn't be found.");
        }
        // The folder is read again on each request, so a release added while the program runs
        // shows up without a restart.
        auto all = readReleases(o.releases);
        if (!all) return refuse(res, repo, 500, all.error().text());
        auto r = latest(*all);
        // A folder with nothing but drafts and prereleases answers like an unknown repository.
        if (!r) return refuse(res, repo, 404, "The target couldn't be found.");
        auto out = repo.release(r->id, r->tag, r->created);
        out.name = r->name;
        out.body = r->body;
        // Download requests may run at the same time, and the lookup below also writes: it adds a
        // zero entry for a path not downloaded yet.
        std::lock_guard lock(downloads->mu);
        std::int64_t n = 0;
        for (const auto& a : r->assets) {
          std::string path = repo.downloadPath(r->tag, a.name);
          auto asset =
              repo.asset(r->id * 1000 + ++n, a.name, a.size, repo.server + path, r->created);
          asset.download_count = downloads->count[path];
          out.assets.push_back(std::move(asset));
        }
        res.status = 200;
        res.set_content(base::json::encode(out).value_or("{}"), kJSONType);
      });
  // Searches all the releases by tag, not just the latest, so older versions stay downloadable.
  http.Get(
      R"(/([^/]+)/([^/]+)/releases/download/([^/]+)/([^/]+))",
      [&ctx, downloads](const httplib::Request& req, httplib::Response& res) {
        const Options& o = ctx.dashboard.options();
        auto repo = repoFor(req, o);
        auto notFound = [&res] {
          res.status = 404;
          res.set_content("Not Found\n", "text/plain; charset=utf-8");
        };
        if (req.matches[1] != repo.owner || req.matches[2] != repo.name || o.releases.empty()) {
          return notFound();
        }
        auto all = readReleases(o.releases);
        if (!all) return notFound();
        // Only names found in the folder are opened, never the request's own text.
        for (const auto& r : *all) {
          if (r.tag != req.matches[3]) continue;
          for (const auto& a : r.assets) {
            if (a.name != req.matches[4]) continue;
            std::ifstream in(a.path, std::ios::binary);
            if (!in.is_open()) return notFound();
            std::stringstream bytes;
            bytes << in.rdbuf();
            {
              std::lock_guard lock(downloads->mu);
              // Counted only once the file has been opened and read. The key comes from the same
              // downloadPath call as in the route above; if the two differed, the count reported
              // there would stay at 0.
              ++downloads->count[repo.downloadPath(r.tag, a.name)];
            }
            res.status = 200;
            res.set_header("Content-Disposition", "attachment; filename=\"" + a.name + "\"");
            res.set_content(bytes.str(), "application/octet-stream");
            return;
          }
        }
        // Reached when no tag, or no asset under that tag, matched.
        notFound();
      });
}

}  // namespace vintrel::devdash
