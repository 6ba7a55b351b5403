// kestrel-feed check and make against releases the installer would refuse: each problem is one
// line, and a release with any problem exits non-zero (make writes nothing for it).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download/checksum.h"
#include "feed/config.h"
#include "feed/signature.h"
#include "integration/install/archive_fixtures.h"
#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;
using test::run_feed_tool;
using test::TempDir;

// Plain substring test, used on the tool's stdout and stderr as well as on single problem lines.
bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Picks the lines of check's stdout that begin with "problem: ", so "ok\nproblem: x\n" gives one
// entry. Lines that make prints carry "kestrel-feed: " in front and would not be picked up here.
std::vector<std::string> problem_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto end = std::min(out.find('\n', pos), out.size());
    // compare looks at no more than the nine characters of the prefix and stops at the end of the
    // text, so a shorter last line is simply unequal.
    if (out.compare(pos, 9, "problem: ") == 0)
      lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// One release folder: the archives made from `tree` (top-level name -> files below it, relative
// path -> content), and a feed over them written by hand, so that a bad release can be described.
struct Release {
  fs::path dir;
  std::string version = "1.2.0";
  struct Archive {
    // Decides the section of the feed: an empty role is listed under files, any other under
    // componments.
    std::string role;  // "" for the application
    std::string file;
    std::vector<std::pair<std::string, std::string>> files;  // path inside -> content
  };
  // Components appear in the feed in this order. The case with the shared entry relies on it,
  // since the later archive, tools, is the one blamed.
  std::vector<Archive> archives;
  // Runs after the archives are made and the text is complete, so an edit can make the feed
  // disagree with the real files.
  std::function<void(std::string&)> edit_feed;  // changes the written feed text, if set

  // Makes all archives first and then describes them, because the feed needs the digest and size
  // of each finished file. The feed is written unsigned; a test that needs a signature adds the
  // .sig file itself.
  void build() const {
    for (const auto& a : archives) {
      // Each archive gets a source folder of its own, so two archives may both hold an entry such
      // as "shared" without mixing their files.
      const fs::path src = dir / ("src-" + a.file);
      std::vector<std::string> tops;
      for (const auto& [path, content] : a.files) {
        test::write_file(src / path, content);
        // "ffmpeg/bin/ffmpeg" gives "ffmpeg". A path without a slash, such as ".DS_Store", makes
        // find return npos and is kept whole as its own top-level entry.
        const std::string top = path.substr(0, path.find('/'));
        // Several files often share one top-level folder, as both files of kApp do, and the folder
        // must be handed to 7z only once.
        if (std::find(tops.begin(), tops.end(), top) == tops.end())
          tops.push_back(top);
      }
      if (tops.empty()) {
        // An archive with nothing in it: 7z writes one from an empty list file.
        fs::create_directories(src);
        test::write_file(src / "empty.txt", "");
        // The list file is named relative to src, so the command is given that folder too.
        test::run_ok({"7z", "a", (dir / "www" / a.file).string(), "@empty.txt"}, src);
      } else {
        test::make_7z(dir / "www" / a.file, src, tops);
      }
    }
    std::string yml = "version: '" + version + "'\nfiles:\n";
    std::string comps;
    for (const auto& a : archives) {
      const fs::path file = dir / "www" / a.file;
      // The digest is in Base64 form, 88 characters for the 64 bytes of a SHA-512.
      // ArchivesMustTestClean relies on that length when it swaps the digest.
      const std::string sha = calc_sha512(file, true).value();
      const std::string size = std::to_string(fs::file_size(file));
      if (a.role.empty()) {
        // Application entries go straight into the text while component entries are collected
        // aside, so each section stays in one piece whatever the order of the archives.
        yml += "  - {url: " + a.file + ", sha512: '" + sha + "', size: " + size + "}\n";
      } else {
        // The md5 field carries a SHA-512 here. The signature test depends on this, because a feed
        // with a bare MD5 is refused once a key is given.
        comps += "  - {role: " + a.role + ", version: '1', url: " + a.file + ", md5: '" + sha +
                 "', size: " + size + "}\n";
      }
    }
    yml += comps.empty() ? "componments: []\n" : "componments:\n" + comps;
    // An empty std::function throws when called, and many releases pass nullptr here.
    if (edit_feed)
      edit_feed(yml);
    test::write_file(dir / "www/latest-mac.yml", yml);
  }
};

// The smallest application the checks accept still needs Contents/Info.plist; the "no Info.plist"
// case leaves out just that file.
const Release::Archive kApp{"",
                            "Clipway-1.2.0.app.7z",
                            {{"Tamrisk Clipway.app/Contents/Info.plist", "<plist/>"},
                             {"Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway", "bin"}}};
// The top-level folder has the same name as the role. The make test shows what happens otherwise:
// an ffmpeg archive without it is refused as not holding ffmpeg.
const Release::Archive kFfmpeg{"ffmpeg", "ffmpeg-6.1.7z", {{"ffmpeg/bin/ffmpeg", "ff"}}};

// One row of the table. The archives and edit are passed on to a Release, and problems is compared
// with what check prints.
struct ReleaseCase {
  std::string name;
  std::vector<Release::Archive> archives;
  std::function<void(std::string&)> edit;
  std::vector<std::string> problems;  // each a part of one problem line; empty: a good release
};

// Releases the installer would refuse, each with the problem lines check must print for it.
std::vector<ReleaseCase> release_cases() {
  // Good releases stand between the bad ones so that the checks are also held to what they must
  // tolerate, such as Finder leftovers or a README beside the bundle.
  return {
      {"good", {kApp, kFfmpeg}, nullptr, {}},
      {"the application archive may hold what the installer ignores",
       {{"",
         kApp.file,
         {{"Tamrisk Clipway.app/Contents/Info.plist", "<plist/>"},
          {"__MACOSX/._Tamrisk Clipway.app", "x"},
          {".DS_Store", "x"},
          {"._Tamrisk Clipway.app", "x"}}},
        kFfmpeg},
       nullptr,
       {}},
      {"a size the server does not send",
       {kApp, kFfmpeg},
       [](std::string& yml) {
         // The last "size: " belongs to the last component, as componments follow files in the
         // text. Replacing up to the closing brace swaps the whole number whatever its length.
         const auto at = yml.rfind("size: ");
         yml.replace(at, yml.find('}', at) - at, "size: 99999");
       },
       {"bytes, the feed says 99999"}},
      {"a README and a LICENSE beside the bundle, which the installer leaves out",
       {{"",
         kApp.file,
         {{"Tamrisk Clipway.app/Contents/Info.plist", "<plist/>"},
          {"README.txt", "x"},
          {"LICENSE", "x"}}},
        kFfmpeg},
       nullptr,
       {}},
      {"no Info.plist",
       {{"", kApp.file, {{"Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway", "bin"}}}, kFfmpeg},
       nullptr,
       {"problem: installer: The application archive does not hold Tamrisk Clipway.app "
        "(Tamrisk Clipway.app/Contents/Info.plist is missing or not a file)"}},
      {"another product's bundle",
       {{"", kApp.file, {{"Other.app/Contents/Info.plist", "<plist/>"}}}, kFfmpeg},
       nullptr,
       {"problem: installer: The application archive does not hold Tamrisk Clipway.app"}},
      {"a support archive that would replace the cache",
       {kApp, {"ffmpeg", "ffmpeg-6.1.7z", {{"ffmpeg/x", "x"}, {"installer-cache/x", "x"}}}},
       nullptr,
       {"problem: ffmpeg: the ffmpeg archive holds \"installer-cache\", which would replace the "
        "installer's own files"}},
      {"a support archive that would replace the records",
       {kApp, {"ffmpeg", "ffmpeg-6.1.7z", {{"ffmpeg/x", "x"}, {"componments.json", "{}"}}}},
       nullptr,
       {"holds \"componments.json\", which would replace the installer's own files"}},
      {"a support archive that would replace another component's folder",
       {kApp, kFfmpeg, {"helper", "helper-1.7z", {{"helper/x", "x"}, {"ffmpeg/evil", "x"}}}},
       nullptr,
       {"problem: helper: the helper archive holds \"ffmpeg\", which would replace the folder of "
        "the component \"ffmpeg\""}},
      {"two archives with one entry",
       {kApp,
        kFfmpeg,
        {"helper", "helper-1.7z", {{"helper/x", "x"}, {"shared/a", "x"}}},
        {"tools", "tools-1.7z", {{"tools/x", "x"}, {"shared/b", "x"}}}},
       nullptr,
       {"problem: tools: the tools archive holds \"shared\", which would replace an entry of an "
        "earlier component"}},
      {"an empty support archive",
       {kApp, kFfmpeg, {"helper", "helper-1.7z", {}}},
       nullptr,
       {"problem: helper: the helper archive is empty"}},
  };
}

TEST(KestrelFeedCheckRelease, EveryProblemIsOneLine) {
  for (const auto& c : release_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir("kestrel-release-check");
    // Positional initialisation in the order dir, version, archives, edit_feed; a new field in
    // Release has to go after these or be added here.
    Release release{dir.path(), "1.2.0", c.archives, c.edit};
    release.build();
    // Only www is served, so the unpacked src- folders beside it are out of the server's reach.
    NginxServer nginx({.root = dir / "www"});
    ASSERT_TRUE(nginx.ok());
    const auto r = run_feed_tool({"check", nginx.http_url("/latest-mac.yml")});
    const auto lines = problem_lines(r.out);
    if (c.problems.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(lines.empty()) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The equal count catches problem lines nobody expected, while the loop below finds each
    // expected text wherever it stands. Together they fix the set of problems but not its order.
    EXPECT_EQ(lines.size(), c.problems.size()) << r.out;
    for (const auto& expected : c.problems) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return contains(l, expected); }))
          << expected << "\n"
          << r.out;
    }
  }
}

// A damaged archive whose checksum the feed matches: only "7z t" can tell.
TEST(KestrelFeedCheckRelease, ArchivesMustTestClean) {
  TempDir dir("kestrel-release-check");
  Release release{dir.path(), "1.2.0", {kApp, kFfmpeg}, nullptr};
  release.build();
  std::string bytes = test::read_file(dir / "www/ffmpeg-6.1.7z");
  // XOR with a value other than zero is sure to change the byte, and the length stays the same.
  // The size in the feed therefore remains right and cannot be what check complains about.
  bytes[bytes.size() / 2] ^= 0x55;
  test::write_file(dir / "www/ffmpeg-6.1.7z", bytes);
  // The replacement below starts six characters after the match, just past "md5: '", and covers
  // the 88 characters of the Base64 digest. ffmpeg is the only component, so the first match is
  // the right one.
  std::string yml = test::read_file(dir / "www/latest-mac.yml");
  // The feed names the damaged bytes, as a maker who built from a broken upload would.
  yml.replace(yml.find("md5: '") + 6, 88, calc_sha512(dir / "www/ffmpeg-6.1.7z", true).value());
  test::write_file(dir / "www/latest-mac.yml", yml);
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());
  const auto r = run_feed_tool({"check", nginx.http_url("/latest-mac.yml")});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const auto lines = problem_lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  // The first problem names ffmpeg, which shows that the undamaged application archive before it
  // was not blamed.
  EXPECT_TRUE(lines[0].starts_with("problem: ffmpeg: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "7z")) << r.out;
}

// Four runs of check share one server and folder. The last run overwrites the main feed and its
// signature, so it has to stay behind the others, which need them as first written.
TEST(KestrelFeedCheckRelease, SignatureAndFallbackAreChecked) {
  auto key = SigningKey::generate().value();
  auto other = SigningKey::generate().value();
  const std::string key_b64 = feed_key_base64(key.public_key());
  TempDir dir("kestrel-release-check");
  Release release{dir.path(), "1.2.0", {kApp, kFfmpeg}, nullptr};
  release.build();
  const std::string yml = test::read_file(dir / "www/latest-mac.yml");
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24);
  // The fallback feed: the same release, and one that installs another version.
  test::write_file(dir / "www/same/latest-mac.yml", yml);
  std::string older = yml;
  // The first "1.2.0" is the version line. The application's file name also contains the number
  // but comes later and is left alone, so the older feed still names an archive that exists.
  older.replace(older.find("1.2.0"), 5, "1.1.0");
  test::write_file(dir / "www/older/latest-mac.yml", older);
  // A signature covers exact bytes, so signing has to wait until all three feeds, the edited one
  // included, are on disk in their final form. The empty folder name stands for the main feed.
  for (const char* folder : {"", "same/", "older/"}) {
    const fs::path feed = dir / "www" / (std::string(folder) + "latest-mac.yml");
    test::write_file(feed.string() + ".sig", sign_feed(test::read_file(feed), key, later).value());
  }
  // The feeds name their archives by bare file name, so each fallback folder gets its own copies
  // beside the feed.
  for (const char* folder : {"same/", "older/"}) {
    fs::copy(dir / "www" / kApp.file, dir / "www" / folder / kApp.file);
    fs::copy(dir / "www" / kFfmpeg.file, dir / "www" / folder / kFfmpeg.file);
  }
  NginxServer nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok());
  const std::string url = nginx.http_url("/latest-mac.yml");

  auto r = run_feed_tool(
      {"check", url, "--key", key_b64, "--fallback", nginx.http_url("/same/latest-mac.yml")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  r = run_feed_tool(
      {"check", url, "--key", key_b64, "--fallback", nginx.http_url("/older/latest-mac.yml")});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The whole list is compared: a different version in the fallback is the one problem, and its
  // archives add no others.
  EXPECT_EQ(problem_lines(r.out),
            std::vector<std::string>{
                "problem: fallback: the fallback feed installs version 1.1.0, the feed 1.2.0"})
      << r.out;

  // The error names the key that made the signature, not the one passed on the command line. It
  // comes on stderr, as the feed is refused before any release problem is listed.
  r = run_feed_tool({"check", url, "--key", feed_key_base64(other.public_key())});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "signed by unknown key " + key.public_key().id)) << r.err;

  // MD5 alone under a key: the feed is refused, naming the file.
  std::string md5_feed = yml;
  // Points just behind "md5: '". The 88 Base64 characters there give way to 32 hex digits, the
  // length of an MD5.
  const auto at = md5_feed.find("md5: '") + 6;
  md5_feed.replace(at, 88, "0123456789abcdef0123456789abcdef");
  test::write_file(dir / "www/latest-mac.yml", md5_feed);
  // The altered feed is signed again, so its signature is valid and the refusal can only come from
  // the weak digest.
  test::write_file(dir / "www/latest-mac.yml.sig", sign_feed(md5_feed, key, later).value());
  r = run_feed_tool({"check", url, "--key", key_b64});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "component \"ffmpeg\" (ffmpeg-6.1.7z) is verified by MD5 only"))
      << r.err;
}

// make runs the same archive checks and writes no feed for a release that fails them.
TEST(KestrelFeedMakeRelease, RefusesWhatTheInstallerWouldRefuse) {
  TempDir dir("kestrel-release-make");
  Release release{dir.path(),
                  "1.2.0",
                  {{"", kApp.file, {{"Tamrisk Clipway.app/Contents/MacOS/x", "bin"}}},
                   {"ffmpeg", "ffmpeg-6.1.7z", {{"installer-cache/x", "x"}}}},
                  nullptr};
  release.build();
  // build() has already written a feed by hand. It must go, or the check at the end could not tell
  // whether make wrote one.
  fs::remove(dir / "www/latest-mac.yml");
  auto r = run_feed_tool({"make", (dir / "www").string(), "--version", "1.2.0"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(
      contains(r.err, "kestrel-feed: problem: installer: The application archive does not hold"))
      << r.err;
  // This archive holds only installer-cache, and the finding reported is the absent ffmpeg folder.
  // Both archives are named in one run, so make does not stop at the first bad one.
  EXPECT_TRUE(contains(r.err, "kestrel-feed: problem: ffmpeg: The ffmpeg archive does not hold"))
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "www/latest-mac.yml"));

  // The control run: the same command on good archives does write the feed, so the refusal above
  // is due to the archives and not to the way make was called.
  TempDir good("kestrel-release-make");
  Release{good.path(), "1.2.0", {kApp, kFfmpeg}, nullptr}.build();
  fs::remove(good / "www/latest-mac.yml");
  r = run_feed_tool({"make", (good / "www").string(), "--version", "1.2.0"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(good / "www/latest-mac.yml"));
}

// The feed is often written where it is served. A disk that fills while the new feed is written
// (here a file size limit of 512 bytes, its signal ignored so the write itself fails) must leave
// the old feed whole and no temporary beside it; a link at the feed's name (an explicit --output
// included) is replaced by the new feed, and the file it named stays as it was.
TEST(KestrelFeedMakeRelease, AFailedWriteKeepsTheOldFeedAndALinkIsNotWrittenThrough) {
  TempDir dir("kestrel-release-make");
  Release{dir.path(), "1.2.0", {kApp, kFfmpeg}, nullptr}.build();
  // Short and unlike anything make would write for 1.2.0, so an overwritten or cut file is easy to
  // tell from it.
  const std::string old_feed = "version: '1.1.0'\n";
  test::write_file(dir / "www/latest-mac.yml", old_feed);
  // Long addresses make the feed longer than the limit.
  const std::string base = "https://downloads.example.com/" + std::string(400, 'r') + "/";
  // The base address is 431 characters long, so the addresses of the two archives alone come to
  // more than 862 bytes, well past the 512-byte limit.
  const std::vector<std::string> make_args{"make",  (dir / "www").string(), "--version",
                                           "1.2.0", "--base-url",           base};

  // With sh -c the first argument after the script becomes $0 and the rest become $@, so the exec
  // runs the tool with its own arguments. Both the ignored signal and the file size limit survive
  // the exec.
  std::vector<std::string> limited{"/bin/sh", "-c",
                                   "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""};
  const auto tool = test::feed_tool_argv(make_args);
  limited.insert(limited.end(), tool.begin(), tool.end());
  auto r = test::run_without_proxies(limited);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "cannot write " + (dir / "www/latest-mac.yml").string())) << r.err;
  EXPECT_EQ(test::read_file(dir / "www/latest-mac.yml"), old_feed);
  // Looks for leftovers under either likely name, the feed's name with a suffix or the same name
  // with a leading dot. The finished feed itself matches neither prefix.
  for (const auto& entry : fs::directory_iterator(dir / "www"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("latest-mac.yml.") ||
                 entry.path().filename().string().starts_with(".latest-mac.yml"))
        << entry.path();

  // The link and its target live outside www, so this half does not touch the feed that the failed
  // write had to preserve.
  fs::create_directories(dir / "served");
  test::write_file(dir / "served/feed-1.2.0.yml", old_feed);
  fs::create_symlink(dir / "served/feed-1.2.0.yml", dir / "served/latest-mac.yml");
  std::vector<std::string> linked = make_args;
  linked.insert(linked.end(), {"--output", (dir / "served/latest-mac.yml").string()});
  r = run_feed_tool(linked);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // is_symlink looks at the entry itself and does not follow it, so this tells a link that was
  // replaced from one that was written through.
  EXPECT_FALSE(fs::is_symlink(dir / "served/latest-mac.yml"));
  EXPECT_TRUE(read_config(test::read_file(dir / "served/latest-mac.yml")).has_value());
  // The file the link pointed to still has its old text, which it would have lost if make had
  // opened the link for writing.
  EXPECT_EQ(test::read_file(dir / "served/feed-1.2.0.yml"), old_feed);
}

}  // namespace
}  // namespace kestrel
