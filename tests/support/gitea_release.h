// Gitea's answers about releases, with every member a real Gitea server writes, for
// the release peer of the tests and for devdash's local releases. Header only: it
// needs nothing but the project's JSON writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace vintrel::test::gitea {

// Repo::release fills in the id and what follows from the owner and the server; the other members
// go out with the defaults given here.
struct User {
  std::int64_t id = 1;
  std::string login;
  std::string login_name;
  std::int64_t source_id = 0;
  std::string full_name;
  std::string email;
  std::string avatar_url;
  std::string html_url;
  std::string language;
  bool is_admin = false;
  // Go's zero time, which stands for an account that has never signed in.
  std::string last_login = "0001-01-01T00:00:00Z";
  std::string created = "2024-01-15T09:00:00Z";
  bool restricted = false;
  bool active = false;
  bool prohibit_login = false;
  std::string location;
  std::string website;
  std::string description;
  std::string visibility = "public";
  std::int64_t followers_count = 0;
  std::int64_t following_count = 0;
  std::int64_t starred_repos_count = 0;
  std::string username;
  // Hands each member to field under its JSON name. Because self is a deduced reference, the same
  // list serves const and non-const objects; a member left out here is missing for whoever walks
  // the record this way.
  static void jsonFields(auto& self, auto&& field) {
    field("id", self.id);
    field("login", self.login);
    field("login_name", self.login_name);
    field("source_id", self.source_id);
    field("full_name", self.full_name);
    field("email", self.email);
    field("avatar_url", self.avatar_url);
    field("html_url", self.html_url);
    field("language", self.language);
    field("is_admin", self.is_admin);
    field("last_login", self.last_login);
    field("created", self.created);
    field("restricted", self.restricted);
    field("active", self.active);
    field("prohibit_login", self.prohibit_login);
    field("location", self.location);
    field("website", self.website);
    field("description", self.description);
    field("visibility", self.visibility);
    field("followers_count", self.followers_count);
    field("following_count", self.following_count);
    field("starred_repos_count", self.starred_repos_count);
    field("username", self.username);
  }
};

struct Asset {
  std::int64_t id = 0;
  std::string name;
  std::int64_t size = 0;
  std::int64_t download_count = 0;
  std::string created_at;
  std::string uuid;
  std::string browser_download_url;
  static void jsonFields(auto& self, auto&& field) {
    field("id", self.id);
    field("name", self.name);
    field("size", self.size);
    field("download_count", self.download_count);
    field("created_at", self.created_at);
    field("uuid", self.uuid);
    field("browser_download_url", self.browser_download_url);
  }
};

struct ArchiveDownloads {
  std::int64_t zip = 0;
  std::int64_t tar_gz = 0;
  static void jsonFields(auto& self, auto&& field) {
    field("zip", self.zip);
    field("tar_gz", self.tar_gz);
  }
};

// Repo::release derives the addresses and the author; assets, body and the flags keep their
// defaults until a caller sets them. author and archive_download_count have jsonFields of their
// own.
struct Release {
  std::int64_t id = 0;
  std::string tag_name;
  std::string target_commitish = "main";
  std::string name;
  std::string body;
  std::string url;
  std::string html_url;
  std::string tarball_url;
  std::string zipball_url;
  bool hide_archive_links = false;
  std::string upload_url;
  bool draft = false;
  bool prerelease = false;
  std::string created_at;
  std::string published_at;
  User author;
  std::vector<Asset> assets;
  ArchiveDownloads archive_download_count;
  static void jsonFields(auto& self, auto&& field) {
    field("id", self.id);
    field("tag_name", self.tag_name);
    field("target_commitish", self.target_commitish);
    field("name", self.name);
    field("body", self.body);
    field("url", self.url);
    field("html_url", self.html_url);
    field("tarball_url", self.tarball_url);
    field("zipball_url", self.zipball_url);
    field("hide_archive_links", self.hide_archive_links);
    field("upload_url", self.upload_url);
    field("draft", self.draft);
    field("prerelease", self.prerelease);
    field("created_at", self.created_at);
    field("published_at", self.published_at);
    field("author", self.author);
    field("assets", self.assets);
    field("archive_download_count", self.archive_download_count);
  }
};

// Gitea's refusal of an API request (404 "not found" among them). Its members come in
// the order Go writes a map's: sorted.
struct Refusal {
  std::vector<std::string> errors;
  std::string message;
  std::string url;
  static void jsonFields(auto& self, auto&& field) {
    field("errors", self.errors);
    field("message", self.message);
    field("url", self.url);
  }
};

// Where a repository's things are, on a server whose root address is `server`
// ("http://127.0.0.1:3000", no trailing slash).
struct Repo {
  std::string server;
  std::string owner = "vintrel";
  std::string name = "vintrel-agent";

  std::string page() const { return server + "/" + owner + "/" + name; }
  // A path without the server, the form a request's target has. downloadPath is of the same kind,
  // while page and download give whole addresses.
  std::string latestPath() const {
    return "/api/v1/repos/" + owner + "/" + name + "/releases/latest";
  }
  // Tag and asset name go in without percent-encoding, so they must already be fit for a URL path.
  // With the default owner and name, tag v1.2.0 and asset a.zip give
  // /vintrel/vintrel-agent/releases/download/v1.2.0/a.zip.
  std::string downloadPath(std::string_view tag, std::string_view asset) const {
    return "/" + owner + "/" + name + "/releases/download/" + std::string(tag) + "/" +
           std::string(asset);
  }
  std::string download(std::string_view tag, std::string_view asset) const {
    return server + downloadPath(tag, asset);
  }

  // A release as Gitea describes it; its assets still need adding.
  Release release(std::int64_t id, std::string_view tag, std::string_view created) const {
    Release r;
    r.id = id;
    r.tag_name = std::string(tag);
    r.name = std::string(tag);
    // The API address goes by the number, the web page by the tag: id 7 ends in /releases/7, tag
    // v1.2.0 in /releases/tag/v1.2.0. upload_url builds on this one, so it has to be set first.
    r.url = server + "/api/v1/repos/" + owner + "/" + name + "/releases/" + std::to_string(id);
    r.html_url = page() + "/releases/tag/" + std::string(tag);
    r.tarball_url = page() + "/archive/" + std::string(tag) + ".tar.gz";
    r.zipball_url = page() + "/archive/" + std::string(tag) + ".zip";
    r.upload_url = r.url + "/assets";
    r.created_at = std::string(created);
    r.published_at = std::string(created);
    r.author.id = 1;
    // The owner doubles as the author, so another Repo::owner changes these names and addresses as
    // well.
    r.author.login = owner;
    r.author.username = owner;
    r.author.email = owner + "@noreply.localhost";
    r.author.avatar_url = server + "/avatars/5bd7cbe4bc4a39e7bd2c4a1bd3e6d0b4";
    r.author.html_url = server + "/" + owner;
    return r;
  }

  // An asset record; `id` also makes its uuid.
  Asset asset(std::int64_t id, std::string_view assetName, std::int64_t size, std::string_view url,
              std::string_view created) const {
    Asset a;
    a.id = id;
    a.name = std::string(assetName);
    a.size = size;
    a.created_at = std::string(created);
    char uuid[40];
    // The fixed part has 24 characters and the id adds 12 hex digits: id 26 ends in 00000000001a.
    // That makes 36 and a terminator, within the 40 bytes. The same id always gives the same uuid,
    // so assets need different ids to be told apart by it.
    std::snprintf(uuid, sizeof uuid, "8e5c0f1a-3b2d-4c6e-9f70-%012llx",
                  static_cast<unsigned long long>(id));
    a.uuid = uuid;
    // Taken as given, not derived, so an asset can point anywhere; download makes the address that
    // belongs to this repository.
    a.browser_download_url = std::string(url);
    return a;
  }

  // The 404 of a repository with no release (or none that anyone may see).
  Refusal notFound() const {
    // Only the body of the refusal: the 404 status isn't part of it, so the caller has to send
    // that. The errors list is empty.
    return {{}, "The target couldn't be found.", server + "/api/swagger"};
  }
};

}  // namespace vintrel::test::gitea
