#include "feed/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_servers.h"

namespace kestrel {
namespace {

const std::string kSha(86, 'A');
const std::string kSha512 = kSha + "==";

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
  EXPECT_EQ(c->version, "1.0");
  EXPECT_EQ(c->componments.at(0).size, 2u);
}

TEST(ReadConfig, AllowsFewAliasesThatStayWithinBounds) {
  const std::string text =
      "version: 1\n"
      "files: [{url: a.zip, sha512: x, size: 1}]\n"
      "componments:\n"
      "  - &c {role: r, version: v, url: u, md5: m, size: 2}\n"
      "  - *c\n";
  auto c = read_config(text);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->componments.size(), 2u);
  EXPECT_EQ(c->componments[0], c->componments[1]);
}

struct BadCase {
  const char* name;
  std::string text;
  std::vector<std::string> message_parts;  // each must appear in the error text
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_config(c.text);
    ASSERT_FALSE(r);
    for (const auto& part : c.message_parts) {
      EXPECT_NE(r.error().text().find(part), std::string::npos)
          << "missing \"" << part << "\" in: " << r.error().text();
    }
  }
}

TEST(ReadConfig, AliasBombIsRefusedBeforeItExpands) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k)
      text += ", " + prev;
    text += "]\n";
  }
  text += feed("[]\n");
  auto r = read_config(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("expands to more than 100000 YAML nodes"), std::string::npos)
      << r.error().text();
}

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
  std::string text = feed(kTwoComponents, "padding: '" + std::string(kMaxFeedBytes, 'p') + "'\n");
  auto r = read_config(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 8388608 bytes"), std::string::npos);
}

TEST(ReadConfig, ManyComponentsWithinTheLimits) {
  std::string comps;
  for (int i = 0; i < 2000; ++i) {
    comps += "  - {role: r" + std::to_string(i) +
             ", version: v, url: u, md5: m, size: " + std::to_string(i) + "}\n";
  }
  auto r = read_config(feed(comps));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->componments.size(), 2000u);
  EXPECT_EQ(r->componments.back().size, 1999u);
}

TEST(ReadConfig, NullTextIsEmpty) {
  auto r = read_config(feed("[{role: r, version: v, url: u, md5: , size: 1}]\n"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->componments[0].md5, "");
}

TEST(CompleteFetchedConfig, ResolvesAndAppendsTheInstaller) {
  test::LogCapture log(log::Level::Info);
  const std::string feed_url = "https://feedhost/config/mac/b/p/r/latest-mac.yml";
  const std::string text = feed(kTwoComponents +
                                "  - {role: up, version: '1', url: ../x.7z, md5: m, size: 1}\n"
                                "  - {role: slash, version: '1', url: /x.7z, md5: m, size: 1}\n"
                                "  - {role: plain, version: '1', url: x.7z, md5: m, size: 1}\n");
  auto c = complete_fetched_config(text + "", feed_url,
                                   "https://fallback/config/mac/b/p/r/latest-mac.yml");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->componments.size(), 6u);
  EXPECT_EQ(c->files[0].url, "https://feedhost/config/mac/b/p/r/Product-1.2.3.zip");
  EXPECT_EQ(c->componments[0].url, "https://feedhost/config/mac/b/p/r/components/helper-2.0.0.7z");
  EXPECT_EQ(c->componments[1].url, "https://cdn.example/codecs.7z");
  EXPECT_EQ(c->componments[2].url, "https://feedhost/config/mac/b/p/x.7z");
  EXPECT_EQ(c->componments[3].url, "https://feedhost/config/mac/b/p/r/x.7z");
  EXPECT_EQ(c->componments[4].url, c->componments[3].url);
  const Component& inst = c->componments.back();
  EXPECT_EQ(inst,
            (Component{"installer", "1.2.3", "https://feedhost/config/mac/b/p/r/Product-1.2.3.zip",
                       kSha512, 123456789}));
  EXPECT_EQ(find_component(*c, "installer"), &c->componments.back());
  EXPECT_TRUE(log.has_line("INFO", "kestrel::parser",
                           "parse " + feed_url + " finish, verison 1.2.3, component count 6"))
      << log.text();
}

TEST(CompleteFetchedConfig, EmptyComponentListGivesOnlyTheInstaller) {
  auto c = complete_fetched_config(feed("[]\n"), "https://h/f/latest-mac.yml", "");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->componments.size(), 1u);
  EXPECT_EQ(c->componments[0].role, "installer");
  EXPECT_EQ(c->componments[0].md5.size(), 88u);
  EXPECT_EQ(c->componments[0].version, "1.2.3");
}

TEST(CompleteFetchedConfig, SecondFilesEntryHasNoEffect) {
  std::string text =
      "version: 9\nfiles:\n  - {url: first.zip, sha512: s1, size: 1}\n"
      "  - {url: second.zip, sha512: s2, size: 2}\ncomponments: []\n";
  auto c = complete_fetched_config(text, "https://h/latest-mac.yml", "");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->componments.back(), (Component{"installer", "9", "https://h/first.zip", "s1", 1}));
  EXPECT_EQ(c->files[1].url, "second.zip");
}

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
           {"empty component url", feed("[{role: r, version: v, url: , md5: m, size: 1}]\n"),
            "component \"r\" has an empty url"},
           {"unresolvable url",
            feed("[{role: r, version: v, url: '///bad host/x', md5: m, size: 1}]\n"),
            "cannot resolve"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = complete_fetched_config(c.text, "https://h/latest-mac.yml", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
  }
}

class OfflineFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrel-offline-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& text) {
    auto p = dir_ / "latest-mac.yml";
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
  auto c = parse_yml_from_file(path);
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
  write(feed("[]\n").replace(feed("[]\n").find("Product-1.2.3.zip"), 17, "https://h/p.zip"));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto c = parse_yml_from_file("latest-mac.yml");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->files[0].url, "p.zip");
}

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
       }) {
    SCOPED_TRACE(c.name);
    auto r = parse_yml_from_file(write(c.text));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
  }
  auto missing = parse_yml_from_file(dir_ / "absent.yml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("absent.yml"), std::string::npos);
}

TEST(ConfigJson, KeysInDocumentOrder) {
  Config c{"1", {{"u", "s", 2}}, {{"r", "v", "u2", "m", 3}}};
  EXPECT_EQ(to_json(c).dump(),
            R"({"version":"1","files":[{"url":"u","sha512":"s","size":2}],)"
            R"("componments":[{"role":"r","version":"v","url":"u2","md5":"m","size":3}]})");
}

}  // namespace
}  // namespace kestrel
