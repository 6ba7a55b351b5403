/*
 * Checks how feed text becomes a Config, how the addresses in it are completed, and what error
 * comes out when the text is refused. Text built by small helpers goes through read_config, which
 * reads fields and leaves addresses as written; complete_fetched_config, which also resolves them
 * against the feed's address and appends an "installer" component; or parse_yml_from_file, which
 * turns them into paths beside a feed on disk. Failure tests look for fragments of the error text
 * and, for the two completing functions, also at the error's kind and detail. The key is spelled
 * "componments" throughout, and the reader depends on that spelling.
 */
#include "feed/config.h"

#include "core/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tuple>

#include <filesystem>
#include <fstream>

#include "feed/text.h"
#include "net/url.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

// With the "==" below this makes 88 characters, the length of a 64-byte SHA-512 digest in Base64.
// The signed-feed tests depend on that length, because a shorter value is refused there.
const std::string kSha(86, 'A');
const std::string kSha512 = kSha + "==";

// Clearing the signing keys lets parse_yml_from_file accept a feed with no ".sig" file beside it,
// which is how the offline tests write theirs. Everything else keeps its product value.
Settings unsigned_settings() {
  Settings s = product_settings();
  s.feed_signing_keys.clear();
  return s;
}

std::string feed(const std::string& componments, const std::string& extra_top = "") {
  return "version: 1.2.3\n" + extra_top +
         "files:\n"
         "  - url: Product-1.2.3.zip\n"
         "    sha512: " +
         kSha512 +
         "\n"
         "    size: 123456789\n"
         "componments:\n" +
         componments;
}

// The second entry holds the edge values: a quoted number as version, an address that is already
// absolute, an explicitly empty checksum, and 2^64 - 1, the largest size that fits. The block
// style lets a test append further "  - " entries.
const std::string kTwoComponents =
    "  - role: helper\n"
    "    version: 2.0.0\n"
    "    url: components/helper-2.0.0.7z\n"
    "    md5: 0123456789abcdef0123456789abcdef\n"
    "    size: 42\n"
    "  - role: codecs\n"
    "    version: '7'\n"
    "    url: https://cdn.example/codecs.7z\n"
    "    md5: \"\"\n"
    "    size: 18446744073709551615\n";

// Compares whole Config values, so a field read into the wrong place fails too. The relative
// component url must come back unchanged, as read_config has no base to resolve it against.
TEST(ReadConfig, ReadsEveryField) {
  auto c = read_config(feed(kTwoComponents));
  ASSERT_TRUE(c) << c.error().text();
  Config want{
      "1.2.3",
      {{"Product-1.2.3.zip", kSha512, 123456789}},
      {{"helper", "2.0.0", "components/helper-2.0.0.7z", "0123456789abcdef0123456789abcdef", 42},
       {"codecs", "7", "https://cdn.example/codecs.7z", "", 18446744073709551615ull}}};
  EXPECT_EQ(*c, want);
}

// Unknown keys appear at the top, in a files entry and in a component. The correctly spelled
// "components: 5" is one of them: its value would be the wrong type for a list, yet it must not
// disturb "componments".
TEST(ReadConfig, UnknownKeysAreIgnoredAtEveryLevel) {
  const std::string text =
      "releaseDate: '2026-12-01T10:00:00.000Z'\n"
      "notes: {a: [1, 2, {b: c}]}\n"
      "version: 1.0\n"
      "files:\n"
      "  - {url: a.zip, sha512: x, size: 1, blockMapSize: 77}\n"
      "componments:\n"
      "  - {role: r, version: v, url: u, md5: m, size: 2, extra: [x]}\n"
      "components: 5\n";
  auto c = read_config(text);
  ASSERT_TRUE(c) << c.error().text();
  // An unquoted 1.0 must stay the text "1.0"; going through a number could lose the trailing zero.
  EXPECT_EQ(c->version, "1.0");
  EXPECT_EQ(c->componments.at(0).size, 2u);
}

// Aliases are not banned outright, since the limits are on what they expand to. Here the alias
// sits under the unknown key "same", so it has to resolve without changing the component that
// holds it.
TEST(ReadConfig, AllowsFewAliasesThatStayWithinBounds) {
  const std::string text =
      "version: 1\n"
      "files: [{url: a.zip, sha512: x, size: 1}]\n"
      "componments:\n"
      "  - &c {role: r, version: v, url: u, md5: m, size: 2}\n"
      "  - {role: s, version: v, url: u2, md5: m, size: 2, same: *c}\n";
  auto c = read_config(text);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->componments.size(), 2u);
  EXPECT_EQ(c->componments[0].size, c->componments[1].size);
}

// One refused document. Matching fragments instead of the full message lets the wording around
// them change while the key, line and reason stay fixed.
struct BadCase {
  const char* name;
  std::string text;
  std::vector<std::string> message_parts;  // each must appear in the error text
};

// The size rows mark out what counts as an unsigned integer: plain decimal digits, unquoted, up to
// 2^64 - 1. So 18446744073709551616, one more than the largest, fails, and so does 0x10, although
// YAML itself can read that as a number.
TEST(ReadConfig, BadDocumentsFailWithTheKeyAndLine) {
  const std::vector<BadCase> cases = {
      {"components instead of componments",
       "version: 1\nfiles: []\ncomponents: []\n",
       {"missing field \"componments\"", "line 1"}},
      {"missing version", "files: []\ncomponments: []\n", {"missing field \"version\""}},
      {"missing md5 in a component",
       feed("  - {role: r, version: v, url: u, size: 2}\n"),
       {"missing field \"md5\"", "line 7"}},
      {"missing size in files",
       "version: 1\nfiles:\n  - url: a\n    sha512: b\ncomponments: []\n",
       {"missing field \"size\"", "line 3"}},
      {"duplicate top-level key",
       feed("[]\n", "version: 2\n"),
       {"duplicate key \"version\"", "line 2"}},
      {"duplicate key in a component",
       feed("  - role: a\n    role: b\n    version: v\n    url: u\n    md5: m\n    size: 1\n"),
       {"duplicate key \"role\"", "line 8"}},
      {"duplicate key inside an ignored key",
       feed("[]\n", "extra:\n  deep:\n    k: 1\n    k: 2\n"),
       {"duplicate key \"k\"", "line 5"}},
      {"duplicate key in flow style",
       feed("[{role: a, size: 1, size: 2}]\n"),
       {"duplicate key \"size\""}},
      {"size with a fraction",
       feed("[{role: r, version: v, url: u, md5: m, size: 12.5}]\n"),
       {"\"size\"", "unsigned integer", "12.5", "line 7"}},
      {"negative size",
       feed("[{role: r, version: v, url: u, md5: m, size: -1}]\n"),
       {"\"size\"", "unsigned integer"}},
      {"quoted size",
       feed("[{role: r, version: v, url: u, md5: m, size: '12'}]\n"),
       {"\"size\"", "unsigned integer"}},
      {"size beyond 64 bits",
       feed("[{role: r, version: v, url: u, md5: m, size: 18446744073709551616}]\n"),
       {"\"size\"", "unsigned integer"}},
      {"empty size",
       feed("[{role: r, version: v, url: u, md5: m, size: }]\n"),
       {"\"size\"", "unsigned integer"}},
      {"hex size",
       feed("[{role: r, version: v, url: u, md5: m, size: 0x10}]\n"),
       {"\"size\"", "unsigned integer"}},
      {"url is a list",
       feed("[{role: r, version: v, url: [a], md5: m, size: 1}]\n"),
       {"field \"url\"", "must be text"}},
      {"files is a mapping",
       "version: 1\nfiles: {url: a}\ncomponments: []\n",
       {"field \"files\"", "must be a list"}},
      {"component is text", feed("  - just text\n"), {"entry 1 of \"componments\"", "mapping"}},
      {"document is a list", "- a\n- b\n", {"must be a mapping"}},
      {"document is text", "hello", {"must be a mapping"}},
      {"HTML 404 page",
       "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body>"
       "<h1>Not Found</h1></body></html>\n",
       {"must be a mapping"}},
      {"malformed YAML", "version: [1, 2\nfiles: x\n", {"invalid YAML at line"}},
      {"tab indentation", "version: 1\nfiles:\n\t- url: a\n", {"invalid YAML"}},
      {"empty document", "", {"empty"}},
      {"only a comment", "# nothing\n", {"empty"}},
      {"two documents",
       feed(kTwoComponents) + "---\n" + feed(kTwoComponents),
       {"more than one YAML document"}},
      {"mapping as a key", feed("[]\n", "? {a: b}\n: c\n"), {"key", "not plain text"}},
      {"alias to itself", feed("[]\n", "loop: &a [1, *a]\n"), {"alias", "its own node"}},
      {"undefined alias", feed("[]\n", "x: *nothing\n"), {"invalid YAML"}},
  };
  // The trace adds the row's name to a failure. A failed ASSERT leaves the whole test, so later
  // rows do not run, while a failed EXPECT goes on to the next fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_config(c.text);
    // Must stop here when the document was accepted, because r.error() below has a meaning only
    // for a failed result.
    ASSERT_FALSE(r);
    for (const auto& part : c.message_parts) {
      EXPECT_NE(r.error().text().find(part), std::string::npos)
          << "missing \"" << part << "\" in: " << r.error().text();
    }
  }
}

// The bomb sits under keys the reader otherwise ignores, so the node limit has to cover the whole
// document and not just the fields that are used.
TEST(ReadConfig, AliasBombIsRefusedBeforeItExpands) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each pass adds a list of ten aliases to the list before it. Counting every list and its items,
  // a0 is 11 nodes, a1 is 111, a2 is 1,111, a3 is 11,111 and a4 is 111,111, so the limit of 100000
  // is already passed at a4.
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += 'a' + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Nine more aliases, because the line above has already written the first one.
    for (int k = 0; k < 9; ++k)
      text += ", " + prev;
    text += "]\n";
  }
  // A valid feed follows, so the expansion is the one reason left for a refusal.
  text += feed("[]\n");
  auto r = read_config(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("expands to more than 100000 YAML nodes"), std::string::npos)
      << r.error().text();
}

// Nests 100000 lists, then 5000 mappings, because both kinds of container must count towards the
// depth limit of 64. The refusal has to come as an ordinary error; recursing to such depths could
// exhaust the stack and end the test program.
TEST(ReadConfig, DeepNestingIsRefused) {
  for (const std::string& text : {std::string(100000, '[') + std::string(100000, ']'), [] {
                                    std::string s = "x: ";
                                    for (int i = 0; i < 5000; ++i)
                                      s += "{a: ";
                                    return s + "1" + std::string(5000, '}');
                                  }()}) {
    auto r = read_config(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("deeper than 64"), std::string::npos) << r.error().text();
  }
}

TEST(ReadConfig, VeryLargeDocumentIsRefused) {
  // The padding alone is as long as the limit, so the few bytes of real feed around it push the
  // document over. It is otherwise valid YAML under an unknown key, which leaves size as the
  // reason for refusal.
  std::string text = feed(kTwoComponents, "padding: '" + std::string(kMaxFeedBytes, 'p') + "'\n");
  auto r = read_config(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 8388608 bytes"), std::string::npos);
}

// Tests both sides of the limit: 256 components are read and 257 are refused. Roles and urls are
// numbered so that no entry can be refused as a duplicate first.
TEST(ReadConfig, ComponentCountIsLimited) {
  std::string comps;
  for (std::size_t i = 0; i < kMaxFeedComponents; ++i) {
    comps += "  - {role: r" + std::to_string(i) + ", version: v, url: u" + std::to_string(i) +
             ", md5: m, size: " + std::to_string(i) + "}\n";
  }
  auto r = read_config(feed(comps));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->componments.size(), kMaxFeedComponents);
  // Sizes run from 0, so the last of 256 entries has size 255. This shows the list was kept in
  // order and not cut short.
  EXPECT_EQ(r->componments.back().size, kMaxFeedComponents - 1);
  r = read_config(feed(comps + "  - {role: one-more, version: v, url: x, md5: m, size: 1}\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the feed is too large: it lists 257 components, at most 256 are allowed");
}

// Quoted empty text is a value, unlike a missing, blank or null md5, which the reader refuses. The
// difference matters because an empty checksum is accepted in a feed that need not be verified.
TEST(ReadConfig, AnExplicitEmptyChecksumStaysEmpty) {
  auto r = read_config(feed("[{role: r, version: v, url: u, md5: '', size: 1}]\n"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->componments[0].md5, "");
}

// The md5 field may hold either 32 hex digits or an 88-character Base64 SHA-512. Lowering the hex
// form makes it comparable with a lower-case digest, while lowering the Base64 form would change
// the digest it stands for.
TEST(ReadConfig, UpperCaseHexMd5IsLowerCased) {
  auto r =
      read_config(feed("[{role: a, version: v, url: a, md5: 0123456789ABCDEF0123456789abcdef, "
                       "size: 1}, {role: b, version: v, url: b, md5: " +
                       std::string(86, 'Q') + "==, size: 1}]\n"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->componments[0].md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->componments[1].md5, std::string(86, 'Q') + "==");  // Base64 is case-sensitive
}

// Feeds a publisher might write by mistake and feeds written to attack the installer.
TEST(ReadConfig, RefusedFeeds) {
  // The message is a fragment that must appear in the error text.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The null rows cover "~", the word null and a blank value, none of which may pass as empty
  // text. The two entries with the same role have different urls, so the role is the one thing
  // that clashes. "installer" is reserved because complete_fetched_config appends a component with
  // that role, and lookup by role must stay unambiguous.
  for (const auto& c : std::vector<Case>{
           {"null md5", feed("[{role: r, version: v, url: u, md5: ~, size: 1}]\n"),
            "must be text, found nothing (null)"},
           {"null word md5", feed("[{role: r, version: v, url: u, md5: null, size: 1}]\n"),
            "field \"md5\""},
           {"empty md5 value", feed("[{role: r, version: v, url: u, md5: , size: 1}]\n"),
            "field \"md5\""},
           {"null url", feed("[{role: r, version: v, url: null, md5: m, size: 1}]\n"),
            "field \"url\""},
           {"null sha512",
            "version: 1\nfiles: [{url: a.zip, sha512: ~, size: 1}]\ncomponments: []\n",
            "field \"sha512\""},
           {"null file url", "version: 1\nfiles: [{url: ~, sha512: s, size: 1}]\ncomponments: []\n",
            "field \"url\""},
           {"duplicate role",
            feed("[{role: r, version: v, url: a, md5: m, size: 1}, "
                 "{role: r, version: v, url: b, md5: m, size: 1}]\n"),
            "repeats the role \"r\""},
           {"installer role", feed("[{role: installer, version: v, url: a, md5: m, size: 1}]\n"),
            "reserved role \"installer\""},
           {"installer-cache role",
            feed("[{role: installer-cache, version: v, url: a, md5: m, size: 1}]\n"),
            "reserved role \"installer-cache\""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = read_config(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
  }
}

TEST(CompleteFetchedConfig, ResolvesAndAppendsTheInstaller) {
  // Has to exist before the call below, or the log lines checked at the end would be missed.
  test::LogCapture log(log::Level::Info);
  const std::string feed_url = "https://feedhost/config/mac/b/p/r/latest-mac.yml";
  // Adds two relative forms to the standard pair: one that climbs a directory and one that begins
  // with a slash.
  const std::string text = feed(kTwoComponents +
                                "  - {role: up, version: '1', url: ../x.7z, md5: m, size: 1}\n"
                                "  - {role: slash, version: '1', url: /x.7z, md5: m, size: 1}\n");
  auto c = complete_fetched_config(text + "", feed_url,
                                   "https://fallback/config/mac/b/p/r/latest-mac.yml");
  ASSERT_TRUE(c) << c.error().text();
  // Two standard components, the two added above and the appended installer.
  ASSERT_EQ(c->componments.size(), 5u);
  EXPECT_EQ(c->files[0].url, "https://feedhost/config/mac/b/p/r/Product-1.2.3.zip");
  EXPECT_EQ(c->componments[0].url, "https://feedhost/config/mac/b/p/r/components/helper-2.0.0.7z");
  EXPECT_EQ(c->componments[1].url, "https://cdn.example/codecs.7z");
  // The base is the feed's directory, .../b/p/r/, without the file name. "../" then drops "r",
  // giving .../b/p/x.7z.
  EXPECT_EQ(c->componments[2].url, "https://feedhost/config/mac/b/p/x.7z");
  // A leading slash does not go to the root of the host, as ordinary URL resolution would have it;
  // the name is taken relative to the feed's directory.
  EXPECT_EQ(c->componments[3].url, "https://feedhost/config/mac/b/p/r/x.7z");
  // "x.7z" resolves to the same address as "/x.7z" (one feed may not name both).
  EXPECT_EQ(convert_to_absolute_url(*Url::parse(feed_url), "x.7z"), c->componments[3].url);
  // The installer comes last and is built from the feed's version and the first files entry. That
  // entry's sha512 goes into the field named md5, so code reading md5 must be ready for either
  // kind of digest.
  const Component& inst = c->componments.back();
  EXPECT_EQ(inst,
            (Component{"installer", "1.2.3", "https://feedhost/config/mac/b/p/r/Product-1.2.3.zip",
                       kSha512, 123456789}));
  // Compares addresses, not values: find_component hands back a pointer into the config itself, so
  // the config must outlive it.
  EXPECT_EQ(find_component(*c, "installer"), &c->componments.back());
  // The logged count includes the appended installer. The line is matched as it stands, "verison"
  // included, so correcting the spelling in the logger breaks this test.
  EXPECT_TRUE(log.has_line("INFO", "kestrel::parser",
                           "parse " + feed_url + " finish, verison 1.2.3, component count 5"))
      << log.text();
}

// An empty component list is valid, unlike an empty files list, because the installer needs a
// files entry to be built from. The 88 characters show that the SHA-512 was carried over.
TEST(CompleteFetchedConfig, EmptyComponentListGivesOnlyTheInstaller) {
  auto c = complete_fetched_config(feed("[]\n"), "https://h/f/latest-mac.yml", "");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->componments.size(), 1u);
  EXPECT_EQ(c->componments[0].role, "installer");
  EXPECT_EQ(c->componments[0].md5.size(), 88u);
  EXPECT_EQ(c->componments[0].version, "1.2.3");
}

// The installer is made from the first files entry. The second is kept but not even resolved, so
// its url stays "second.zip".
TEST(CompleteFetchedConfig, SecondFilesEntryHasNoEffect) {
  std::string text =
      "version: 9\nfiles:\n  - {url: first.zip, sha512: s1, size: 1}\n"
      "  - {url: second.zip, sha512: s2, size: 2}\ncomponments: []\n";
  auto c = complete_fetched_config(text, "https://h/latest-mac.yml", "");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->componments.back(), (Component{"installer", "9", "https://h/first.zip", "s1", 1}));
  EXPECT_EQ(c->files[1].url, "second.zip");
}

// Bases are tried in order: the feed's own address, the fallback, then a fixed placeholder. "not a
// url" does not parse, so the fallback is used, and with that empty too the placeholder still
// gives a well-formed address instead of an error.
TEST(CompleteFetchedConfig, BaseFallsBackToTheFallbackThenAPlaceholder) {
  const std::string text = feed("[]\n");
  auto c = complete_fetched_config(text, "not a url", "https://fb/config/latest-mac.yml");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->files[0].url, "https://fb/config/Product-1.2.3.zip");
  c = complete_fetched_config(text, "not a url", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->files[0].url, "https://feed-base.invalid/Product-1.2.3.zip");
}

TEST(CompleteFetchedConfig, OddAddressesAndListsAreErrors) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"empty files", "version: 1\nfiles: []\ncomponments: []\n", "empty \"files\" list"},
           {"empty file url",
            "version: 1\nfiles: [{url: '', sha512: s, size: 1}]\ncomponments: []\n", "empty url"},
           {"empty component url", feed("[{role: r, version: v, url: '', md5: m, size: 1}]\n"),
            "component \"r\" has an empty url"},
           {"file address",
            feed("[{role: r, version: v, url: 'file:///etc/passwd', md5: m, size: 1}]\n"),
            "component \"r\" has the address \"file:///etc/passwd\", which is not http or https"},
           {"other scheme", feed("[{role: r, version: v, url: 'ftp://h/x.7z', md5: m, size: 1}]\n"),
            "which is not http or https"},
           {"same address twice",
            feed("[{role: a, version: v, url: x.7z, md5: m, size: 1}, "
                 "{role: b, version: v, url: /x.7z, md5: m, size: 1}]\n"),
            "component \"b\" has the same url as another component: https://h/x.7z"},
           {"component is the application archive",
            feed("[{role: a, version: v, url: Product-1.2.3.zip, md5: m, size: 1}]\n"),
            "component \"installer\" has the same url as another component"},
           {"unresolvable url",
            feed("[{role: r, version: v, url: '///bad host/x', md5: m, size: 1}]\n"),
            "cannot resolve"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = complete_fetched_config(c.text, "https://h/latest-mac.yml", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
    // Content, not a fault of ours: the reason and the document travel as the cause.
    EXPECT_EQ(r.error().kind, ErrorKind::feed);
    // The detail is the reason followed by the feed's address, so a log entry can be traced to its
    // source.
    EXPECT_EQ(r.error().detail, r.error().text() + ": https://h/latest-mac.yml");
  }
}

// Whatever is wrong inside the document, the failure says so as the feed's own kind, with the
// reason as the cause under any later display text, and the address without its credentials.
TEST(CompleteFetchedConfig, InvalidContentFailsAsTheFeedsKindWithItsReason) {
  std::string many;
  // Runs from 0 to the limit inclusive, which makes 257 entries, one too many. Each has its own
  // role and url, so the count is what gets refused.
  for (int i = 0; i <= static_cast<int>(kMaxFeedComponents); ++i) {
    many += "  - {role: r" + std::to_string(i) + ", version: v, url: c" + std::to_string(i) +
            ".7z, md5: m, size: 1}\n";
  }
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{
           {"duplicate key", feed("[]\n", "version: 2\n"), "duplicate key \"version\" at line 2"},
           {"negative size", feed("[{role: r, version: v, url: x.7z, md5: m, size: -1}]\n"),
            "must be an unsigned integer, found \"-1\""},
           {"script address",
            feed("[{role: r, version: v, url: 'javascript:alert(1)', md5: m, size: 1}]\n"),
            "which is not http or https"},
           {"repeated role",
            feed("[{role: r, version: v, url: a.7z, md5: m, size: 1}, "
                 "{role: r, version: v, url: b.7z, md5: m, size: 1}]\n"),
            "repeats the role \"r\""},
           {"257 components", feed(many), "it lists 257 components, at most 256"},
           {"not YAML", "version: [\n", "invalid YAML"},
           {"missing field", "version: 1\nfiles: []\n", "missing field \"componments\""},
       }) {
    SCOPED_TRACE(c.name);
    // The user name and password are here so that the detail checked below can show they were
    // removed.
    auto r = complete_fetched_config(c.text, "https://user:secret@h/latest-mac.yml", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::feed) << r.error().text();
    EXPECT_NE(r.error().text().find(c.reason), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().detail, r.error().text() + ": https://h/latest-mac.yml");
    // Replacing the display text must leave the original reason in the detail, or the cause would
    // be lost once a general message is shown to the user.
    const Error shown = r.error().with_message("Failed to parse yml");
    EXPECT_NE(shown.detail.find(c.reason), std::string::npos) << shown.detail;
  }
}

// Gives each offline test its own directory, because parse_yml_from_file works on a real file and
// the paths it produces depend on where that file lies.
class OfflineFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate processes from
    // sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrel-offline-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes the feed under its usual name and returns the path. Calling it again in the same test
  // replaces the earlier feed, which the table of errors relies on.
  std::filesystem::path write(const std::string& text) {
    auto p = dir_ / "latest-mac.yml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned. Binary mode keeps the bytes as given, including those that are
    // not UTF-8.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(OfflineFeed, AddressesBecomeFilesBesideTheFeed) {
  test::LogCapture log(log::Level::Info);
  const std::string text =
      "version: 3.1\nfiles:\n  - {url: 'https://h/a/App%20X.zip?t=1', sha512: s, size: 5}\n"
      "componments:\n  - {role: part, version: '1', url: 'https://any/dir/part.7z', md5: m, "
      "size: 1}\n";
  const auto path = write(text);
  auto c = parse_yml_from_file(path, unsigned_settings());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->componments[0].url, (dir_ / "part.7z").string());
  EXPECT_EQ(c->files[0].url, (dir_ / "App%20X.zip").string());
  EXPECT_EQ(c->componments[1],
            (Component{"installer", "3.1", (dir_ / "App%20X.zip").string(), "s", 5}));
  EXPECT_TRUE(log.has_line("INFO", "kestrel::parser", "start get feed info from " + path.string()));
  EXPECT_TRUE(log.has_line("INFO", "kestrel::parser",
                           "parse " + path.string() + " finish, verison 3.1, component count 2"));
}

TEST_F(OfflineFeed, BareFileNameMeansTheCurrentDirectory) {
  // The 17 is the length of "Product-1.2.3.zip". The relative name is swapped for a full address
  // because the offline form refuses a url that is not absolute.
  write(feed("[]\n").replace(feed("[]\n").find("Product-1.2.3.zip"), 17, "https://h/p.zip"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto c = parse_yml_from_file("latest-mac.yml", unsigned_settings());
  // The working directory belongs to the whole process. It is restored before the first ASSERT,
  // since a failure there returns early and would leave later tests in a directory that TearDown
  // removes.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(c) << c.error().text();
  // A bare feed name has no directory part, so the result is a bare name as well, relative to the
  // current directory.
  EXPECT_EQ(c->files[0].url, "p.zip");
}

// An offline folder is outside input: a FIFO where the feed or its signature should be is
// refused at once, never waited on in open(2).
TEST_F(OfflineFeed, AFifoInPlaceOfTheFeedOrItsSignatureIsRefusedWithoutWaiting) {
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would hang
  // the test here rather than fail it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yml").c_str(), 0644), 0);
  const auto feed_fifo = parse_yml_from_file(dir_ / "fifo.yml", unsigned_settings());
  ASSERT_FALSE(feed_fifo);
  EXPECT_NE(feed_fifo.error().text().find("FIFO"), std::string::npos) << feed_fifo.error().text();

  // Now the feed is an ordinary valid file and its signature is the FIFO.
  const auto path = write(feed("[]\n"));
  ASSERT_EQ(::mkfifo((path.string() + ".sig").c_str(), 0644), 0);
  Settings signed_settings = product_settings();
  // A signing key has to be set, because without one the feed is accepted with no signature and
  // the FIFO would prove nothing.
  signed_settings.feed_signing_keys = {std::string(64, 'a')};
  EXPECT_FALSE(parse_yml_from_file(path, signed_settings));
}

TEST(CompleteFetchedConfig, SignedFeedsVerifyEverything) {
  const std::string text = feed("[{role: a, version: v, url: a.7z, md5: '', size: 1}]\n");
  // The last argument says whether the feed must be verified. With false an empty checksum is let
  // through, which shows that the refusal below comes from that argument and not from the
  // document.
  ASSERT_TRUE(complete_fetched_config(text, "https://h/latest-mac.yml", "", false));
  auto r = complete_fetched_config(text, "https://h/latest-mac.yml", "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "component \"a\" has no checksum, but the feed must be verified");
  // The application archive has no checksum this time. The error names it "installer", the role it
  // gets once it is appended.
  const std::string no_sha =
      "version: 1\nfiles: [{url: a.zip, sha512: '', size: 1}]\ncomponments: []\n";
  r = complete_fetched_config(no_sha, "https://h/latest-mac.yml", "", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("\"installer\" has no checksum"), std::string::npos);
}

// A signature is worth what the digests under it are worth: every file needs a SHA-512.
TEST(CompleteFetchedConfig, SignedFeedsRefuseMd5Only) {
  const std::string sha = std::string(86, 'x') + "==";
  const std::string app = "version: 1\nfiles: [{url: App.zip, sha512: '" + sha + "', size: 1}]\n";
  // The component's md5 field carries an 88-character SHA-512, which is how a component meets the
  // rule despite the field's name.
  const std::string good =
      app + "componments: [{role: a, version: v, url: sub/a-1.7z, md5: '" + sha + "', size: 1}]\n";
  auto r = complete_fetched_config(good, "https://h/latest-mac.yml", "", true);
  ASSERT_TRUE(r) << r.error().text();
  const std::string md5 = app +
                          "componments: [{role: a, version: v, url: sub/a-1.7z, md5: "
                          "0123456789abcdef0123456789abcdef, size: 1}]\n";
  // The same document passes when verification is not asked for, so MD5 itself is still a valid
  // checksum there.
  ASSERT_TRUE(complete_fetched_config(md5, "https://h/latest-mac.yml", "", false));
  r = complete_fetched_config(md5, "https://h/latest-mac.yml", "", true);
  ASSERT_FALSE(r);
  // The kind is signature and not feed: the document is well formed, but it does not give what a
  // signed feed has to promise.
  EXPECT_EQ(r.error().kind, ErrorKind::signature);
  // The name in brackets is the last segment of the url, "a-1.7z" from "sub/a-1.7z".
  EXPECT_TRUE(r.error().text().starts_with("component \"a\" (a-1.7z) is verified by MD5 only"))
      << r.error().text();
  // The application archive is held to the same rule.
  const std::string short_app =
      "version: 1\nfiles: [{url: App.zip, sha512: 'abc=', size: 1}]\ncomponments: []\n";
  r = complete_fetched_config(short_app, "https://h/latest-mac.yml", "", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("\"installer\" (App.zip)"), std::string::npos)
      << r.error().text();
}

// Only an address that parses as http(s) is absolute; a file name beginning with "http" is not.
TEST(CompleteFetchedConfig, NamesBeginningWithHttpAreRelative) {
  // Two names begin with "http" but have no scheme, so they resolve against the feed's directory.
  // The third is absolute in spite of its capitals, and its scheme and host come back in lower
  // case.
  const std::string text =
      "version: 1\nfiles: [{url: httpApp.dmg, sha512: s, size: 1}]\ncomponments:\n"
      "  - {role: a, version: v, url: http-client-1.0.dmg, md5: m, size: 1}\n"
      "  - {role: b, version: v, url: 'HTTPS://Other.example/b.7z', md5: m, size: 1}\n";
  auto r = complete_fetched_config(text, "https://h/f/latest-mac.yml", "", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->componments[0].url, "https://h/f/http-client-1.0.dmg");
  EXPECT_EQ(r->componments[1].url, "https://other.example/b.7z");
  EXPECT_EQ(r->componments[2].url, "https://h/f/httpApp.dmg");
}

// The rules differ from those for a fetched feed: a relative url such as "part.7z" is an error
// here. Two addresses on different hosts clash if both end in "p.7z", because both would mean the
// same file beside the feed.
TEST_F(OfflineFeed, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"relative component url",
            feed("[{role: r, version: v, url: part.7z, md5: m, size: 1}]\n"),
            "component \"r\" has no file name"},
           {"url without a file name",
            "version: 1\nfiles: [{url: 'https://h/', sha512: s, size: 1}]\ncomponments: []\n",
            "the first entry of \"files\" has no file name"},
           {"empty files", "version: 1\nfiles: []\ncomponments: []\n", "empty \"files\" list"},
           {"not UTF-8", "version: \xff\xfe\n", "not valid UTF-8"},
           {"malformed", "version: [\n", "invalid YAML"},
           {"same file twice",
            "version: 1\nfiles: [{url: 'https://h/a.zip', sha512: s, size: 1}]\ncomponments: "
            "[{role: a, version: v, url: 'https://h/x/p.7z', md5: m, size: 1}, "
            "{role: b, version: v, url: 'https://other/p.7z', md5: m, size: 1}]\n",
            "component \"b\" has the same url"},
       }) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.text);
    auto r = parse_yml_from_file(path, unsigned_settings());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().kind, ErrorKind::feed);
    // For a feed on disk the detail ends with its path, where a fetched feed has its address.
    EXPECT_EQ(r.error().detail, r.error().text() + ": " + path.string());
  }
  // A feed that is not there is no fault of its content, but its reason is kept all the same.
  auto missing = parse_yml_from_file(dir_ / "absent.yml", unsigned_settings());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("absent.yml"), std::string::npos);
  EXPECT_NE(missing.error().kind, ErrorKind::feed);
  // The reason already names the missing file, so no path is added after it.
  EXPECT_EQ(missing.error().detail, missing.error().text());
}

// Places the given text inside the first files entry, straight after its size. The text must
// therefore be indented by four spaces to count as a key of that entry and must end in a newline;
// an empty string gives an ordinary feed.
std::string chunked_feed(const std::string& chunked) {
  return "version: 2.0.0\nfiles:\n  - url: App-2.0.0.app.7z\n    sha512: " + kSha512 +
         "\n    size: 100\n" + chunked + "componments: []\n";
}

// 64 lower-case hex digits, the length of a SHA-256 digest.
const std::string kHex(64, 'a');

// The chunked form is written under the files entry but read from the installer component, so it
// has to survive the copy. Both of its addresses are resolved like any other, "sub/" included, and
// the three sizes differ so that swapped fields would show.
TEST(ChunkedForm, ReadResolvedAndCarriedToTheInstallerComponent) {
  const std::string text = chunked_feed(
      "    chunked:\n      format: 1\n      stream: App-2.0.0.app.kstream\n"
      "      streamSize: 90\n      contentSize: 300\n      contentSha256: " +
      kHex + "\n      index: sub/App-2.0.0.app.kindex\n      indexSize: 120\n      indexSha256: " +
      kHex + "\n");
  auto c = complete_fetched_config(text, "https://dl.example.com/app/latest-mac.yml", "");
  ASSERT_TRUE(c) << c.error().text();
  const Component& app = c->componments.back();
  ASSERT_TRUE(app.chunked);
  EXPECT_EQ(app.chunked->stream_url, "https://dl.example.com/app/App-2.0.0.app.kstream");
  EXPECT_EQ(app.chunked->index_url, "https://dl.example.com/app/sub/App-2.0.0.app.kindex");
  EXPECT_EQ(app.chunked->stream_size, 90U);
  EXPECT_EQ(app.chunked->content_size, 300U);
  EXPECT_EQ(app.chunked->index_size, 120U);
  EXPECT_EQ(app.chunked->content_sha256, kHex);
}

// A format the reader does not know is skipped, not refused, so a newer feed still installs from
// the whole archive. The format 2 block lacks the fields that format 1 requires, so the format has
// to be looked at before they are demanded.
TEST(ChunkedForm, AbsentOrOfAnUnknownFormatMeansTheWholeArchive) {
  auto plain = complete_fetched_config(chunked_feed(""), "https://h/latest-mac.yml", "");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->componments.back().chunked);
  auto future =
      complete_fetched_config(chunked_feed("    chunked:\n      format: 2\n      whatever: new\n"),
                              "https://h/latest-mac.yml", "");
  ASSERT_TRUE(future) << future.error().text();
  EXPECT_FALSE(future->componments.back().chunked);
}

// A block that claims format 1 but is malformed fails the whole feed instead of falling back to
// the whole archive. Hashes must be lower-case hex; upper case is refused here, not lowered as it
// is for md5.
TEST(ChunkedForm, RefusesAFormItCannotTrust) {
  // Correct index fields shared by the rows, so that each of those rows has a single fault and the
  // error must name that field.
  const std::string good_tail =
      "      index: a.kindex\n      indexSize: 1\n      indexSha256: " + kHex + "\n";
  for (const auto& [name, chunked, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"upper-case hash",
            "    chunked:\n      format: 1\n      stream: a.kstream\n      streamSize: 1\n"
            "      contentSize: 1\n      contentSha256: " +
                std::string(64, 'A') + "\n" + good_tail,
            "\"contentSha256\""},
           {"negative size",
            "    chunked:\n      format: 1\n      stream: a.kstream\n      streamSize: -1\n"
            "      contentSize: 1\n      contentSha256: " +
                kHex + "\n" + good_tail,
            "\"streamSize\""},
           {"no stream",
            "    chunked:\n      format: 1\n      streamSize: 1\n      contentSize: 1\n"
            "      contentSha256: " +
                kHex + "\n" + good_tail,
            "\"stream\""},
           {"not a mapping", "    chunked: yes\n", "\"chunked\""},
       }) {
    auto r = read_config(chunked_feed(chunked));
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().text().find(message), std::string::npos)
        << name << ": " << r.error().text();
  }
}

// Compares the exact text, so key order counts. It also fixes that sizes are written as numbers,
// that the key keeps the spelling "componments", and that a component without a chunked form gets
// no key for it.
TEST(ConfigJson, KeysInDocumentOrder) {
  Config c{"1", {{"u", "s", 2}}, {{"r", "v", "u2", "m", 3}}};
  EXPECT_EQ(to_json(c).dump(),
            R"({"version":"1","files":[{"url":"u","sha512":"s","size":2}],)"
            R"("componments":[{"role":"r","version":"v","url":"u2","md5":"m","size":3}]})");
}

// Bytes a fuzzer found: a body that decodes to valid UTF-8 yet makes the parser hand back a value
// that is not, which then could not be written as JSON. The feed is refused as invalid instead.
TEST(ReadConfig, AValueThatIsNotUtf8IsRefused) {
  // The length is passed explicitly because the bytes contain zeros; without it the string would
  // end at the first one. It must be changed together with the bytes.
  const std::string body(
      "\x76\x65\x72\x73\x69\x6f\x6e\x3a\x20\x34\x2e\x35\x2e\x36\x0a\x66\x69\x6c\x65\x73\x3a\x0a\x20"
      "\x20\x2d\x20\x75\x72\x6c\x3a\x20\x43\x18\x69\x70\x77\x61\x79\x2d\x34\x2e\x35\x2e\x36\x2e\x7a"
      "\x69\x70\x0a\x20\x20\x20\x20\x73\x68\x61\x35\x31\x32\x3a\x20\x51\x51\x3d\x3d\x0a\x20\x20\x20"
      "\x20\x73\x69\x7a\x65\x3a\x20\x31\x30\x30\x30\x0a\x63\x6f\x6d\x70\x6f\x6e\x6d\x65\x6e\x74\x73"
      "\x3a\x0a\x20\x20\x2d\x20\x7b\x72\x6f\x6c\x65\x3a\x20\x68\x65\x6c\x70\x65\x72\x2c\x20\x76\x65"
      "\x72\x73\x69\x6f\x6e\x3a\x20\x31\x2e\x30\x2e\x30\x2c\x20\x75\x72\x6c\x3a\x20\x2e\x2e\x2f\x63"
      "\x2f\x68\x65\x6c\x70\x65\x72\x2e\x37\x7a\x2c\x20\x6d\x64\x35\x3a\x20\x30\xff\xff\x00\x72\x00"
      "\x4e\x55\xaa\x4b\xfe\x62\x63\x64\x65\x66\x30\x31\x32\x33\x34\x4e\x53\x74\x36\x6c\x6f\x63\x61"
      "\x6c\x65\x35\x2c\x20\x73\x69\x7a\x65\x3a\x20\x31\x30\x7d\x0a",
      199);
  const std::string text = decode_body(body, "");
  auto config =
      complete_fetched_config(text, "https://feedhost/config/mac/b/p/r/latest-mac.yml", "");
  // Both outcomes are allowed, since it is up to the YAML parser whether this text is readable.
  // What must hold is that an accepted config can be written as JSON without throwing, and that a
  // refusal counts as a fault of the feed's content.
  if (config) {
    EXPECT_NO_THROW((void)to_json(*config).dump());
  } else {
    EXPECT_EQ(config.error().kind, ErrorKind::feed) << config.error().text();
  }
}

}  // namespace
}  // namespace kestrel
