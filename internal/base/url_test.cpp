#include "internal/base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vintrel::base {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme;
  std::optional<UserInfo> user;
  std::string host;
  std::string path;
  std::string rawQuery;
  std::string fragment;
  std::string hostname;
  std::string port;
  std::string printed;  // toString(); empty: the input itself
  std::string opaque = "";
};

TEST(URL, Parse) {
  // clang-format off
  const ParseCase cases[] = {
      {"http://www.example.com", "http", {}, "www.example.com", "", "", "", "www.example.com", ""},
      {"http://www.example.com/", "http", {}, "www.example.com", "/", "", "", "www.example.com", ""},
      // The scheme is lower-cased; the host is kept as written.
      {"HTTPS://Dash.Example.com:8443/ai/?x=1&y#top", "https", {}, "Dash.Example.com:8443",
       "/ai/", "x=1&y", "top", "Dash.Example.com", "8443",
       "https://Dash.Example.com:8443/ai/?x=1&y#top"},
      {"http://127.0.0.1:11434", "http", {}, "127.0.0.1:11434", "", "", "", "127.0.0.1", "11434"},
      {"http://user:secret@127.0.0.1:8080/p", "http", UserInfo{"user", "secret", true},
       "127.0.0.1:8080", "/p", "", "", "127.0.0.1", "8080"},
      {"http://user@host/", "http", UserInfo{"user", "", false}, "host", "/", "", "", "host", ""},
      {"http://user:@host/", "http", UserInfo{"user", "", true}, "host", "/", "", "", "host", ""},
      // An empty name is still user information.
      {"http://@host/", "http", UserInfo{"", "", false}, "host", "/", "", "", "host", ""},
      {"http://a%40b:p%3Aw%2F@host/", "http", UserInfo{"a@b", "p:w/", true}, "host", "/", "", "",
       "host", ""},
      // The last "@" ends the user information.
      {"http://a@b@host/", "http", UserInfo{"a@b", "", false}, "host", "/", "", "", "host", "",
       "http://a%40b@host/"},
      {"http://[::1]:8080/x", "http", {}, "[::1]:8080", "/x", "", "", "::1", "8080"},
      {"http://[2001:db8::ff00:42:8329]/", "http", {}, "[2001:db8::ff00:42:8329]", "/", "", "",
       "2001:db8::ff00:42:8329", ""},
      {"http://[::ffff:192.0.2.1]:80", "http", {}, "[::ffff:192.0.2.1]:80", "", "", "",
       "::ffff:192.0.2.1", "80"},
      {"http://[fe80::1%25en0]:8080/", "http", {}, "[fe80::1%en0]:8080", "/", "", "",
       "fe80::1%en0", "8080"},
      // A zone's bytes from 0x80 up, as they are or escaped, print escaped and read back.
      {"http://[fe80::1%25\xC3\xA9th0]:8080/", "http", {}, "[fe80::1%\xC3\xA9th0]:8080", "/", "",
       "", "fe80::1%\xC3\xA9th0", "8080", "http://[fe80::1%25%C3%A9th0]:8080/"},
      {"http://[fe80::1%25%C3%A9th0]:8080/", "http", {}, "[fe80::1%\xC3\xA9th0]:8080", "/", "", "",
       "fe80::1%\xC3\xA9th0", "8080"},
      // A ":" with no digits is no port.
      {"http://host:/", "http", {}, "host:", "/", "", "", "host", ""},
      {"http://example.com/a%20b/c%2Fd", "http", {}, "example.com", "/a b/c/d", "", "",
       "example.com", ""},
      {"http://example.com/a b", "http", {}, "example.com", "/a b", "", "", "example.com", "",
       "http://example.com/a%20b"},
      {"http://example.com/%E6%97%A5?q=%41#f%20g", "http", {}, "example.com", "/日", "q=%41",
       "f g", "example.com", ""},
      {"http://例え.jp/", "http", {}, "例え.jp", "/", "", "", "例え.jp", "",
       "http://%E4%BE%8B%E3%81%88.jp/"},
      {"http://example.com/?", "http", {}, "example.com", "/", "", "", "example.com", ""},
      {"http:/x", "http", {}, "", "/x", "", "", "", ""},
      {"file:///C:/Windows", "file", {}, "", "/C:/Windows", "", "", "", ""},
      {"//cdn.example.com:444/file", "", {}, "cdn.example.com:444", "/file", "", "",
       "cdn.example.com", "444"},
      // Without a scheme a host name is only a path.
      {"dashboard.example.com", "", {}, "", "dashboard.example.com", "", "", "", ""},
      {"/api/v1/repos?limit=1", "", {}, "", "/api/v1/repos", "limit=1", "", "", ""},
      {"../x/./y", "", {}, "", "../x/./y", "", "", "", ""},
      {"?only=query", "", {}, "", "", "only=query", "", "", ""},
      {"", "", {}, "", "", "", "", "", ""},
      // A host followed by a port and no scheme reads as a scheme and an opaque part.
      {"localhost:11434", "localhost", {}, "", "", "", "", "", "", "", "11434"},
      {"mailto:someone@example.com", "mailto", {}, "", "", "", "", "", "", "",
       "someone@example.com"},
  };
  // clang-format on
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    std::string printed = u->toString();
    EXPECT_EQ(printed, c.printed.empty() ? c.in : c.printed);
    // What is printed reads back as the same address.
    auto again = parseURL(printed);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->toString(), printed);
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->user, u->user);
  }
}

TEST(URL, ParseErrors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://x y", R"(parse "http://x y": invalid character " " in host name)"},
      {"https://dash example.com/",
       R"(parse "https://dash example.com/": invalid character " " in host name)"},
      {"http://host:abc/", R"(parse "http://host:abc/": invalid port ":abc" after host)"},
      {"http://host:80a", R"(parse "http://host:80a": invalid port ":80a" after host)"},
      {"http://a:1:2/", R"(parse "http://a:1:2/": invalid character ":" in host name)"},
      {"http://::1/", R"(parse "http://::1/": invalid character ":" in host name)"},
      {"http://a]b/", R"(parse "http://a]b/": invalid character "]" in host name)"},
      {"http://<x>/", R"(parse "http://<x>/": invalid character "<" in host name)"},
      {"http://a\"b/", R"(parse "http://a\"b/": invalid character "\"" in host name)"},
      {"http://[fe80::1%25>]/",
       R"(parse "http://[fe80::1%25>]/": invalid character ">" in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8a/", R"(parse "http://[::1]:8a/": invalid port ":8a" after host)"},
      {"http://[]/", R"(parse "http://[]/": invalid IPv6 address "[]" in host)"},
      {"http://[example.com]/",
       R"(parse "http://[example.com]/": invalid IPv6 address "[example.com]" in host)"},
      {"http://[1::2::3]/",
       R"(parse "http://[1::2::3]/": invalid IPv6 address "[1::2::3]" in host)"},
      {"http://[1:2:3:4:5:6:7]/",
       R"(parse "http://[1:2:3:4:5:6:7]/": invalid IPv6 address "[1:2:3:4:5:6:7]" in host)"},
      {"http://[1:2:3:4:5:6:7:8:9]/",
       R"(parse "http://[1:2:3:4:5:6:7:8:9]/": invalid IPv6 address "[1:2:3:4:5:6:7:8:9]" in host)"},
      {"http://[1:2:3:4:5:6:7:8::]/",
       R"(parse "http://[1:2:3:4:5:6:7:8::]/": invalid IPv6 address "[1:2:3:4:5:6:7:8::]" in host)"},
      {"http://[12345::1]/",
       R"(parse "http://[12345::1]/": invalid IPv6 address "[12345::1]" in host)"},
      {"http://[::1:]/", R"(parse "http://[::1:]/": invalid IPv6 address "[::1:]" in host)"},
      {"http://[::ffff:1.2.3.256]/",
       R"(parse "http://[::ffff:1.2.3.256]/": invalid IPv6 address "[::ffff:1.2.3.256]" in host)"},
      {"http://[::ffff:1.2.03.4]/",
       R"(parse "http://[::ffff:1.2.03.4]/": invalid IPv6 address "[::ffff:1.2.03.4]" in host)"},
      {"http://[fe80::1%25]/",
       R"(parse "http://[fe80::1%25]/": invalid IPv6 address "[fe80::1%25]" in host)"},
      // Escaped into a byte the parser refuses as it is, so it could never print back.
      {"http://[fe80::1%25a%22b]/",
       R"(parse "http://[fe80::1%25a%22b]/": invalid URL escape "%22")"},
      {"http://[fe80::1%25a%3Cb]/",
       R"(parse "http://[fe80::1%25a%3Cb]/": invalid URL escape "%3C")"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://[fe80::1%25a%2Fb]/",
       R"(parse "http://[fe80::1%25a%2Fb]/": invalid URL escape "%2F")"},
      {"http://ex%41mple.com/", R"(parse "http://ex%41mple.com/": invalid URL escape "%41")"},
      {"http://exa%mple.com/", R"(parse "http://exa%mple.com/": invalid URL escape "%mp")"},
      {"http://example.com/%zz", R"(parse "http://example.com/%zz": invalid URL escape "%zz")"},
      {"http://example.com/%4", R"(parse "http://example.com/%4": invalid URL escape "%4")"},
      {"http://example.com/%", R"(parse "http://example.com/%": invalid URL escape "%")"},
      {"http://example.com/#%zz", R"(parse "http://example.com/#%zz": invalid URL escape "%zz")"},
      {"http://us er@host/", R"(parse "http://us er@host/": invalid userinfo)"},
      {"http://a%zz@host/", R"(parse "http://a%zz@host/": invalid URL escape "%zz")"},
      // A password never shows, not even a piece of it.
      {"http://u:s3cret@x y/",
       R"(parse "http://u:xxxxx@x y/": invalid character " " in host name)"},
      {"http://u:s3%zzcret@h/", R"(parse "http://u:xxxxx@h/": invalid URL escape in the password)"},
      {"http://u:s3 cret@h/", R"(parse "http://u:xxxxx@h/": invalid userinfo)"},
      {"http://u:s3cret@h/\n", R"(parse "http://u:xxxxx@h/\n": invalid control character in URL)"},
      {"://example.com", R"(parse "://example.com": missing protocol scheme)"},
      {":", R"(parse ":": missing protocol scheme)"},
      {"127.0.0.1:11434",
       R"(parse "127.0.0.1:11434": first path segment in URL cannot contain colon)"},
      {"http://example.com/\n",
       R"(parse "http://example.com/\n": invalid control character in URL)"},
      {"http://exam\tple.com/",
       R"(parse "http://exam\tple.com/": invalid control character in URL)"},
      {"http://example.com/#\x7f",
       R"(parse "http://example.com/#\x7f": invalid control character in URL)"},
      {std::string("http://a\0b/", 11),
       R"(parse "http://a\x00b/": invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_FALSE(u) << u->toString();
    EXPECT_EQ(u.error().text(), c.want);
  }
}

TEST(URL, ParseErrorCarriesRecord) {
  auto u = parseURL("http://host:abc/#x");
  ASSERT_FALSE(u);
  const URLError* rec = u.error().as<URLError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->op, "parse");
  EXPECT_EQ(rec->url, "http://host:abc/");
  EXPECT_EQ(rec->err.text(), "invalid port \":abc\" after host");
  ASSERT_NE(u.error().cause(), nullptr);
  EXPECT_EQ(u.error().cause()->text(), rec->err.text());

  // The record keeps the address as it was given; only the text hides the password.
  auto secret = parseURL("http://u:s3cret@host:abc/");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().as<URLError>()->url, "http://u:s3cret@host:abc/");

  Error get = urlError("Get", "http://127.0.0.1:1/x", Error("connection refused"));
  EXPECT_EQ(get.text(), R"(Get "http://127.0.0.1:1/x": connection refused)");
  EXPECT_EQ(get.as<URLError>()->op, "Get");
}

TEST(URL, Helpers) {
  struct Case {
    std::string in, requestURI, redacted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434", "/", "http://127.0.0.1:11434"},
      {"http://127.0.0.1/api/ps?x=1", "/api/ps?x=1", "http://127.0.0.1/api/ps?x=1"},
      {"http://h/a%2Fb?", "/a%2Fb?", "http://h/a%2Fb?"},
      {"http://h/a b#frag", "/a%20b", "http://h/a%20b#frag"},
      {"https://u:pw@h/", "/", "https://u:xxxxx@h/"},
      {"https://u@h/", "/", "https://u@h/"},
      {"https://u:@h/", "/", "https://u:xxxxx@h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->requestURI(), c.requestURI);
    EXPECT_EQ(u->redacted(), c.redacted);
  }
}

TEST(URL, PrintsBuiltAddresses) {
  URL u;
  u.scheme = "http";
  u.host = "127.0.0.1:8188";
  u.path = "/view?x/50%";
  u.rawQuery = "a=b";
  u.fragment = "x y";
  EXPECT_EQ(u.toString(), "http://127.0.0.1:8188/view%3Fx/50%25?a=b#x%20y");

  // A path relative to a host gets its slash; a first segment with a colon stays a path.
  URL rel{.host = "h", .path = "p"};
  EXPECT_EQ(rel.toString(), "//h/p");

  // With no host, a path beginning "//" must not read back as a host.
  URL file = *parseURL("file:/x");
  file.path = "//evil/x";
  EXPECT_EQ(file.toString(), "file:////evil/x");
  EXPECT_EQ(parseURL(file.toString())->host, "");

  // A raw path that does not match the path is not used.
  URL stale = *parseURL("http://h/a%2Fb");
  stale.path = "/c";
  EXPECT_EQ(stale.toString(), "http://h/c");
}

// A relative reference's text begins with its path, so a path that begins "//" or has
// a colon in its first segment must be written so that it still reads as that path.
TEST(URL, RelativeReferencesReadBackAsThemselves) {
  auto built = [](std::string path, std::string query = "", std::string fragment = "") {
    URL u;
    u.path = std::move(path);
    u.rawQuery = std::move(query);
    u.fragment = std::move(fragment);
    return u;
  };
  struct Case {
    URL u;
    std::string printed;
  };
  const Case cases[] = {
      {built("//evil/x"), "/%2Fevil/x"},
      {built("//"), "/%2F"},
      {built("//h:1/p", "q", "f"), "/%2Fh:1/p?q#f"},
      {built("///x"), "///x"},
      {built("c:d/e"), "c%3Ad/e"},
      {built("a:b:c"), "a%3Ab%3Ac"},
      {built("x/c:d"), "x/c:d"},
      {built("/c:d"), "/c:d"},
      // Reachable from text only through "%2F" and "%3A".
      {*parseURL("/%2Fevil/x"), "/%2Fevil/x"},
      {*parseURL("%2F%2Fevil"), "%2F%2Fevil"},
      {*parseURL("%2F/evil"), "%2F/evil"},
      {*parseURL("c%3Ad"), "c%3Ad"},
      {*parseURL("./c:d"), "./c:d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    std::string printed = c.u.toString();
    EXPECT_EQ(printed, c.printed);
    auto again = parseURL(printed);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(*again == c.u) << "reads back with path " << again->path << ", raw path "
                               << again->rawPath;
  }

  // A path written in a way that is not kept (the space) is printed in the usual
  // escaping, which must read back as the same path too.
  for (std::string in : {"/%2Fevil x", "%2F/evil x", "c%3Ad x"}) {
    SCOPED_TRACE(in);
    auto u = parseURL(in);
    ASSERT_TRUE(u) << u.error().text();
    auto again = parseURL(u->toString());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->path, u->path) << u->toString();
    EXPECT_EQ(again->host, "");
    EXPECT_EQ(again->scheme, "");
    EXPECT_EQ(again->toString(), u->toString());
  }
}

TEST(URL, RedactURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
      {"https://user:s3cret@dash.example.com/api", "https://user:xxxxx@dash.example.com/api"},
      {"https://user@dash.example.com/", "https://user@dash.example.com/"},
      {"//user:s3cret@h/p", "//user:xxxxx@h/p"},
      // Texts that do not parse are left as they are except for the password.
      {"http://user:s3cret@bad host/x", "http://user:xxxxx@bad host/x"},
      {"http://a:b@c:s3cret@[::1/x", "http://a:xxxxx@[::1/x"},
      {"http://u:s3cret@h/%zz", "http://u:xxxxx@h/%zz"},
      {"http://bad host/x?to=a:b@c", "http://bad host/x?to=a:b@c"},
      {"127.0.0.1:8080/x", "127.0.0.1:8080/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

TEST(URL, Resolve) {
  struct Case {
    std::string base, ref, want;
  };
  const std::string rfc = "http://a/b/c/d;p?q";
  const Case cases[] = {
      // The examples of RFC 3986 section 5.4.
      {rfc, "g:h", "g:h"},
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "/g", "http://a/g"},
      {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "g?y", "http://a/b/c/g?y"},
      {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g#s", "http://a/b/c/g#s"},
      {rfc, "g?y#s", "http://a/b/c/g?y#s"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "g;x", "http://a/b/c/g;x"},
      {rfc, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "./", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../", "http://a/b/"},
      {rfc, "../g", "http://a/b/g"},
      {rfc, "../..", "http://a/"},
      {rfc, "../../", "http://a/"},
      {rfc, "../../g", "http://a/g"},
      {rfc, "../../../g", "http://a/g"},
      {rfc, "../../../../g", "http://a/g"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, ".g", "http://a/b/c/.g"},
      {rfc, "g..", "http://a/b/c/g.."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./../g", "http://a/b/g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g/./h", "http://a/b/c/g/h"},
      {rfc, "g/../h", "http://a/b/c/h"},
      {rfc, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc, "g?y/../x", "http://a/b/c/g?y/../x"},
      {rfc, "g#s/./x", "http://a/b/c/g#s/./x"},
      {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc, "http:g", "http:g"},
      // Redirects as a release server gives them.
      {"https://git.example.com:3000/api/v1/repos/o/r/releases/latest",
       "/o/r/releases/download/v1.2.3/vintrel-agent.exe",
       "https://git.example.com:3000/o/r/releases/download/v1.2.3/vintrel-agent.exe"},
      {"https://git.example.com/o/r/x", "//cdn.example.com/f?sig=1",
       "https://cdn.example.com/f?sig=1"},
      {"https://git.example.com/o/r/x", "http://127.0.0.1:8080/a/../b", "http://127.0.0.1:8080/b"},
      {"http://127.0.0.1:8080/a/b", "c%20d/e%2Ff", "http://127.0.0.1:8080/a/c%20d/e%2Ff"},
      {"http://u:p@127.0.0.1/a", "/b", "http://u:p@127.0.0.1/b"},
      {"http://127.0.0.1", "x", "http://127.0.0.1/x"},
      {"http://127.0.0.1/a?q#f", "#g", "http://127.0.0.1/a?q#g"},
      {"http://127.0.0.1/a?q#f", "", "http://127.0.0.1/a?q#f"},
      {"http://127.0.0.1/a/", "..//x", "http://127.0.0.1//x"},
      {"mailto:a@b", "", "mailto:a@b"},
      {"file:/a/", "..//x", "file:////x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    auto base = parseURL(c.base);
    ASSERT_TRUE(base) << base.error().text();
    auto got = resolve(*base, c.ref);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->toString(), c.want);
  }
}

TEST(URL, ResolveRefusesBadReference) {
  auto base = parseURL("https://git.example.com/o/r");
  ASSERT_TRUE(base);
  auto got = resolve(*base, "http://bad host/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(parse "http://bad host/x": invalid character " " in host name)");
  EXPECT_FALSE(resolve(*base, "/x\r\nSet-Cookie: a=b"));
}

}  // namespace
}  // namespace vintrel::base
