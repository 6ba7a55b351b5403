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

// Addresses of other schemes are parsed the way the standard parses them: an opaque path only
// encoded, a path without a host resolved like http's, one with an authority kept as written.
TEST(Url, OtherSchemesKeepTheirShape) {
  struct Case {
    const char* in;
    const char* href;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"mailto:x@y?subject=a b#frag x", "mailto:x@y?subject=a%20b#frag%20x"},
           {"app:1.0 zip", "app:1.0 zip"},
           {"foo:/a/../b c?q r#f g", "foo:/b%20c?q%20r#f%20g"},
           {"foo:/./x/%2e%2e/y", "foo:/y"},
           {"FOO:/a", "foo:/a"},
           {"foo://Host/a/../b?x y", "foo://Host/a/../b?x y"},
       }) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->href(), c.href) << c.in;
  }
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
           // An absolute http(s) address is kept byte for byte.
           {"http://Other:80/a b.7z", "http://Other:80/a b.7z"},
           // A file name that merely begins with "http" is relative like any other.
           {"httpfoo.zip", "https://feedhost/config/mac/b/p/r/httpfoo.zip"},
           {"httpApp.dmg", "https://feedhost/config/mac/b/p/r/httpApp.dmg"},
           {"http-client-1.0.dmg", "https://feedhost/config/mac/b/p/r/http-client-1.0.dmg"},
           {"http", "https://feedhost/config/mac/b/p/r/http"},
           // Any letter case of the scheme is absolute; it comes back serialised.
           {"HTTPS://Other:443/x.7z", "https://other/x.7z"},
           {"Http://other/x.7z", "http://other/x.7z"},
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

// Every password below holds one character that has cut redactions short before.
TEST(RedactUserinfo, NoPasswordSurvives) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"https://alice:pw@h.example/f/latest-mac.yml", "https://h.example/f/latest-mac.yml"},
      {"https://alice:p@w@h.example/f.yml", "https://h.example/f.yml"},
      {"https://alice:p:w@h.example/f.yml", "https://h.example/f.yml"},
      {"https://alice:p/w@h.example/f.yml", "https://h.example/f.yml"},
      {"https://alice:p?w@h.example/f.yml", "https://h.example/f.yml"},
      {"https://alice:p#w@h.example/f.yml", "https://h.example/f.yml"},
      {"https://alice:p%w@h.example/f.yml", "https://h.example/f.yml"},
      {"https://alice:p%2Fw@h.example:8443/f.yml", "https://h.example:8443/f.yml"},
      {"http://alice:p/w@127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"alice:p#w@proxy:3128", "proxy:3128"},
      {"socks5h://alice:p?w@proxy:1080", "socks5h://proxy:1080"},
      {"https://token@h.example/x", "https://h.example/x"},
      // Nothing to hide: unchanged, also where an "@" sits in the path or the query.
      {"https://h.example/f/latest-mac.yml", "https://h.example/f/latest-mac.yml"},
      {"https://h.example:8443/a@b/c?d=e@f#g@h", "https://h.example:8443/a@b/c?d=e@f#g@h"},
      {"http://host:3128/path@x:y", "http://host:3128/path@x:y"},
      {"/Volumes/Disk/latest-mac.yml", "/Volumes/Disk/latest-mac.yml"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_userinfo(c.in), c.out) << c.in;
  }
}

TEST(WireAddress, SentAsTheStandardSerialisesIt) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"https://h.example/dl/My App.zip", "https://h.example/dl/My%20App.zip"},
      {"https://H.example:443/a/../My App.zip", "https://h.example/My%20App.zip"},
      {"https://h.example/\"q\"<x>{y}", "https://h.example/%22q%22%3Cx%3E%7By%7D"},
      {"https://h.example/caf\xc3\xa9.zip", "https://h.example/caf%C3%A9.zip"},
      {"https://h.example/a%20b.zip", "https://h.example/a%20b.zip"},
      {"https://h.example/x.zip?k=a b", "https://h.example/x.zip?k=a%20b"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_address(c.in), c.out) << c.in;
  }
  const Case values[] = {
      {"2.0", "2.0"},
      {"2.0 beta", "2.0%20beta"},
      {"1#2&3'4\"<>", "1%232%263%274%22%3C%3E"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : values) {
    EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
  }
}

// The proxy rule and the redirect rule go by the scheme as written, parsable or not.
TEST(SchemeIs, ReadsTheTextInAnyCase) {
  struct Case {
    std::string_view address, scheme;
    bool is;
  };
  const Case cases[] = {
      {"https://h.example/x", "https", true},
      {"HTTPS://h.example/x", "https", true},
      {"hTtP://bad host/x", "http", true},
      {"https://h.example/x", "http", false},
      {"httpsx://h.example/x", "https", false},
      {"http", "http", false},
      {"", "http", false},
      {"/http://h.example/x", "http", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheme_is(c.address, c.scheme), c.is) << c.address << " " << c.scheme;
  }
}

}  // namespace
}  // namespace kestrel
