#include "net/url.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrel {
namespace {

struct JoinCase {
  std::string_view base;
  std::string_view reference;
  std::optional<std::string_view> expected;  // absent: the browser refuses the reference
};

// The cases hold NUL bytes, so their length comes from the literal, not from strlen.
#define S(literal) std::string_view(literal, sizeof(literal) - 1)
const JoinCase kNodeCases[] = {
#include "url_cases.inc"
};
#undef S

// Cases where this module knowingly answers differently from Node. Keep this list short and
// explain each one. Beyond the table, two kinds of input are known to differ:
// - host names that IDNA2008 (libidn2) refuses but the browser's UTS 46 processing accepts:
//   symbols such as emoji, empty labels or ASCII punctuation mixed with non-ASCII letters;
// - addresses of schemes other than http, https, ws, wss and ftp that have an authority
//   ("foo://Host/a/../b"), which are kept as written apart from a lowercased scheme. Nothing in
//   the installer fetches them.
// A differential run of 10 000 generated references against Node found no other difference.
const std::set<std::string_view> kKnownDifferent = {
    "//\xF0\x9F\x98\x80.com/a.zip",  // Node: https://xn--e28h.com/a.zip; here an error
};

TEST(Url, JoinMatchesTheBrowser) {
  for (const auto& c : kNodeCases) {
    const std::string id = std::string(c.base) + " + [" + std::string(c.reference) + "]";
    if (kKnownDifferent.contains(c.reference))
      continue;
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base) << c.base << ": " << base.error().text();
    auto joined = base->join(c.reference);
    if (!c.expected) {
      EXPECT_FALSE(joined) << id << " gave " << (joined ? joined->href() : "");
    } else {
      EXPECT_TRUE(joined) << id << ": " << joined.error().text();
      if (joined) {
        EXPECT_EQ(joined->href(), *c.expected) << id;
      }
    }
  }
}

TEST(Url, ParseGivesTheParts) {
  auto u = Url::parse("HTTPS://User:Pw@Feed.Example:8443/a/b%20c.zip?t=1#x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "feed.example");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/b%20c.zip");
  EXPECT_EQ(u->query(), "t=1");
  EXPECT_EQ(u->fragment(), "x");
  EXPECT_EQ(u->href(), "https://User:Pw@feed.example:8443/a/b%20c.zip?t=1#x");
}

TEST(Url, RelativeTextIsNotAnAbsoluteAddress) {
  for (const char* text : {"", "latest-mac.yml", "/srv/feeds/latest-mac.yml", "//host/x", "http://",
                           "https://:443/", "http://[::1/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, ConvertToAbsoluteUrl) {
  const auto base = Url::parse("https://feedhost/config/mac/b/p/r/latest-mac.yml").value();
  struct Case {
    const char* url;
    const char* expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"app.zip", "https://feedhost/config/mac/b/p/r/app.zip"},
           {"/app.zip", "https://feedhost/config/mac/b/p/r/app.zip"},
           {"//x/app.zip", "https://feedhost/x/app.zip"},
           {"../x.7z", "https://feedhost/config/mac/b/p/x.7z"},
           {"https://other/x.7z", "https://other/x.7z"},
           // Kept byte for byte: anything of four bytes or more that begins with "http".
           {"http://Other:80/a b.7z", "http://Other:80/a b.7z"},
           {"httpfoo.zip", "httpfoo.zip"},
           // "HTTPS" is not "http": it is resolved, and so normalised.
           {"HTTPS://Other:443/x.7z", "https://other/x.7z"},
           {"http", "http"},
           {"htt", "https://feedhost/config/mac/b/p/r/htt"},
           {"components/part-1.0.0.7z",
            "https://feedhost/config/mac/b/p/r/components/part-1.0.0.7z"},
           {"/", "https://feedhost/config/mac/b/p/r/latest-mac.yml"},
       }) {
    auto r = convert_to_absolute_url(base, c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.url;
  }
  for (const char* bad : {"///bad host/x.zip", "///h:99999/x", "///[zz]/x"}) {
    auto r = convert_to_absolute_url(base, bad);
    ASSERT_FALSE(r) << bad << " gave " << *r;
    EXPECT_NE(r.error().text().find("cannot resolve"), std::string::npos);
  }
}

TEST(Url, GetFilenameFromUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://h/a/b/App%20X.zip?t=1", "App%20X.zip"},
           {"https://h/a/b/App X.zip#frag", "App%20X.zip"},
           {"https://any/dir/part.7z", "part.7z"},
           {"https://h/a/dir/", "dir"},
           {"https://h/a//", "a"},
           {"https://h/", std::nullopt},
           {"https://h", std::nullopt},
           {"https://h/a/..", std::nullopt},
           {"https://h/%2e%2e", std::nullopt},
           {"https://h/x/%2E%2e/y.zip", "y.zip"},
           {"https://h/a/%2e%2e%2fetc", "%2e%2e%2fetc"},
           {"part.7z", std::nullopt},
           {"", std::nullopt},
           {"/abs/path/part.7z", std::nullopt},
           {"https://h\\dir\\file.zip", "file.zip"},
       }) {
    EXPECT_EQ(get_filename_from_url(c.url), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace kestrel
