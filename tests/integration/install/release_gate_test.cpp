// The release gate: `kestrel-feed check` refuses exactly the releases an installer run refuses
// (each release of the table is checked by the tool and installed by the real installer, and the
// two must agree), `make` writes its feed only as a regular file of its own, and a chunked form
// that no longer matches its archive is caught before users see it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "download/checksum.h"
#include "feed/config.h"
#include "install/install.h"
#include "integration/install/archive_fixtures.h"
#include "integration/install/install_from.h"
#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::install_from;
using test::read_file;
using test::run_feed_tool;
using test::TempDir;

using Entries = std::vector<std::pair<std::string, std::string>>;  // for make_zip_entries

// Substring search, because the tools' output also holds text the tests don't fix, such as the
// tail of a checksum mismatch message.
bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

const std::string kBundle = "Tamrisk Clipway.app";

// The smallest application archive the tests take as valid. Each gate case starts from it, so a
// refusal comes from what the case adds or from its component archive.
Entries good_app() {
  return {{kBundle + "/Contents/Info.plist", "<plist/>"},
          {kBundle + "/Contents/MacOS/Tamrisk Clipway", "bin"}};
}

// Takes base by value and returns the grown copy, so the ffmpeg list shared by the cases stays
// unchanged. Entries are appended in order and duplicates are not merged.
Entries with(Entries base, const Entries& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A path of exactly `length` bytes under `top`, in names the file system takes one by one.
std::string long_path(const std::string& top, std::size_t length) {
  // Example: from "ffmpeg" (6 bytes) to 4096, the loop adds twenty 201-byte steps and stops at
  // 4026, and the last name gets 4096 - 4026 - 1 = 69 bytes. The length has to be greater than the
  // size of top, since the unsigned subtraction would wrap otherwise.
  std::string path = top;
  // The strict comparison keeps the path shorter than length when the loop ends, with at most 201
  // bytes to go: one slash and a last name of up to 200 bytes.
  while (path.size() + 201 < length)
    path += "/" + std::string(200, 'd');
  return path + "/" + std::string(length - path.size() - 1, 'f');
}

// One release to judge. The same row drives check, the installer and, for a refused release, make,
// so a new rule needs only a new row here.
struct GateCase {
  std::string name;
  Entries app;
  Entries ffmpeg;       // the archive of the component "ffmpeg"
  std::string problem;  // a part of check's problem line; empty: the release is accepted
};

// Entry text that begins with "->" becomes a symbolic link to what follows. A link counts from the
// folder it lies in: ffmpeg/lib/current to ../bin ends at ffmpeg/bin and is accepted, while
// ffmpeg/up to .. ends above ffmpeg and is refused. The expected messages give link paths without
// the leading ffmpeg/ or bundle name.
std::vector<GateCase> gate_cases() {
  const Entries ffmpeg{{"ffmpeg/bin/ffmpeg", "ff"}};
  return {
      {"a framework's Versions/Current link",
       with(good_app(), {{kBundle + "/Contents/Frameworks/F.framework/Versions/A/F", "lib"},
                         {kBundle + "/Contents/Frameworks/F.framework/Versions/Current", "->A"},
                         {kBundle + "/Contents/Frameworks/F.framework/F", "->Versions/Current/F"}}),
       ffmpeg, ""},
      {"a README and a LICENSE beside the bundle",
       with(good_app(), {{"README", "read me"}, {"LICENSE", "terms"}}), ffmpeg, ""},
      {"a component link inside its own folder", good_app(),
       with(ffmpeg, {{"ffmpeg/lib/current", "->../bin"}}), ""},
      {"a component link leaving its folder for a sibling entry", good_app(),
       with(ffmpeg, {{"other/x", "x"}, {"ffmpeg/bin/other", "->../../other"}}),
       "problem: ffmpeg: unsafe symbolic link in archive: bin/other -> ../../other"},
      {"up -> .. in a component", good_app(), with(ffmpeg, {{"ffmpeg/up", "->.."}}),
       "problem: ffmpeg: unsafe symbolic link in archive: up -> .."},
      {"a 4096-byte path in a component", good_app(),
       with(ffmpeg, {{long_path("ffmpeg", 4096), "x"}}), "problem: ffmpeg: exec 7z error"},
      {"a 4096-byte path in the bundle", with(good_app(), {{long_path(kBundle, 4096), "x"}}),
       ffmpeg, "problem: installer: exec 7z error"},
      {"an application link to /usr",
       with(good_app(), {{kBundle + "/Contents/Frameworks", "->/usr"}}), ffmpeg,
       "problem: installer: unsafe symbolic link in archive: Contents/Frameworks -> "},
      {"a component without its role's entry",
       good_app(),
       {{"notffmpeg/bin/ffmpeg", "ff"}},
       "problem: ffmpeg: The ffmpeg archive does not hold \"ffmpeg\""},
      {"a reserved top-level name in a component", good_app(),
       with(ffmpeg, {{"install-journal.json", "{}"}}),
       "problem: ffmpeg: the ffmpeg archive holds \"install-journal.json\", which would replace "
       "the installer's own files"},
  };
}

// An offline release folder with a hand-written feed (absolute addresses, as an offline folder
// needs), so that a release make would refuse can still be described.
fs::path write_release(const fs::path& dir, const GateCase& c) {
  // Both archives must be complete before the feed text is built, because their sizes and
  // checksums are read back from disk. The returned path is the feed file itself, and its parent
  // is the release folder that make is given later.
  const fs::path rel = dir / "rel";
  fs::create_directories(rel);
  test::make_zip_entries(rel / "Clipway-1.0.app.zip", c.app);
  test::make_zip_entries(rel / "ffmpeg-6.1.zip", c.ffmpeg);
  // The host ends in .invalid, which is reserved never to resolve, so an accepted case can only
  // have taken its archives from the folder beside the feed.
  auto entry = [&](const std::string& file) {
    return "url: 'https://cdn.invalid/rel/" + file +
           "', size: " + std::to_string(fs::file_size(rel / file));
  };
  // Both checksums come from calc_sha512; the component's stands under the key md5. Both entries
  // use the one-line form with the size before the checksum, unlike the feed that relist edits.
  const std::string yml = "version: '1.0'\nfiles:\n  - {" + entry("Clipway-1.0.app.zip") +
                          ", sha512: '" + calc_sha512(rel / "Clipway-1.0.app.zip", true).value() +
                          "'}\ncomponments:\n  - {role: ffmpeg, version: '6.1', " +
                          entry("ffmpeg-6.1.zip") + ", md5: '" +
                          calc_sha512(rel / "ffmpeg-6.1.zip", true).value() + "'}\n";
  test::write_file(rel / "latest-mac.yml", yml);
  return rel / "latest-mac.yml";
}

// Each case gets its own release folder and its own home, so nothing installed or written by one
// case can decide the next.
TEST(ReleaseGate, CheckRefusesExactlyWhatTheInstallerRefuses) {
  for (const auto& c : gate_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir("kestrel-release-gate");
    const fs::path feed = write_release(dir.path(), c);
    // check runs first, on the same feed file and archives that the installer then reads.
    const auto checked = run_feed_tool({"check", feed.string()});
    TempDir home("kestrel-release-gate-home");
    const auto installed = install_from(feed.string(), home.path());
    if (c.problem.empty()) {
      EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
      EXPECT_FALSE(contains(checked.out, "problem:")) << checked.out;
      EXPECT_TRUE(installed.has_value()) << installed.error().text();
      continue;
    }
    // A refusal has to be reported as exit code 1 with the expected text, so a check that fails
    // for some other reason does not count as agreement.
    EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
    EXPECT_TRUE(contains(checked.out, c.problem)) << c.problem << "\n" << checked.out;
    // This has to be an ASSERT because error() is read next. A failure ends the whole test, so the
    // later cases do not run.
    ASSERT_FALSE(installed.has_value()) << "the installer accepted what check refused";
    // The error kind shows that the installer refused the archive's content, and did not merely
    // fail at something unrelated such as reading the feed.
    EXPECT_EQ(installed.error().kind, ErrorKind::archive) << installed.error().text();
    // make runs the same checks: it writes no feed for the release.
    fs::remove(feed);
    // The hand-written feed is gone by now, so a feed found after this run could only be make's
    // own.
    const auto made = run_feed_tool({"make", feed.parent_path().string(), "--version", "1.0"});
    EXPECT_EQ(made.exit_code, 1) << made.out << made.err;
    // make reports the same text on its error stream without the leading "problem: ", so "problem:
    // ffmpeg: exec 7z error" is looked for as "ffmpeg: exec 7z error".
    EXPECT_TRUE(contains(made.err, c.problem.substr(std::string("problem: ").size()))) << made.err;
    // symlink_status does not follow links, so even a dangling link left at the feed's place would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(feed)));
  }
}

// A release folder make accepts.
struct GoodRelease {
  // dir must stay declared before rel, whose initializer uses it.
  TempDir dir{"kestrel-release-gate"};
  fs::path rel = dir / "rel";
  GoodRelease() {
    fs::create_directories(rel);
    test::make_zip_entries(rel / "Clipway-1.0.app.zip", good_app());
    test::make_zip_entries(rel / "ffmpeg-6.1.zip",
                           {{"ffmpeg/bin/ffmpeg", "ff"}, {"ffmpeg/lib/libav.so", "av"}});
  }
  // Runs make on this folder with a fixed version and puts the extra arguments last. The
  // constructor writes no feed, so a test that needs one calls this first.
  test::ProgramRun make(std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"make", rel.string(), "--version", "1.0"};
    args.insert(args.end(), more.begin(), more.end());
    return run_feed_tool(args);
  }
};

// The two archives beside the FIFO are ones make accepts, so the FIFO alone causes the refusal.
TEST(ReleaseGate, MakeRefusesAFifoNamedLikeAnArchive) {
  GoodRelease r;
  ASSERT_EQ(::mkfifo((r.rel / "helper-1.0.7z").c_str(), 0600), 0);
  // Refused from its directory entry alone: make never opens it, so this cannot block.
  const auto made = r.make({"--chunked", "--chunk-level", "1"});
  EXPECT_EQ(made.exit_code, 1) << made.out << made.err;
  EXPECT_TRUE(contains(made.err, "\"helper-1.0.7z\"")) << made.err;
  EXPECT_TRUE(contains(made.err, "is not a regular file")) << made.err;
  // A refused run must leave only its inputs: neither a feed (.yml) nor a chunk index (.kindex)
  // passes this name test.
  for (const auto& entry : fs::directory_iterator(r.rel)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".zip") || name == "helper-1.0.7z") << "written: " << name;
  }
}

TEST(ReleaseGate, MakeReplacesALinkPlantedAtTheFeedAndNeverWritesThroughIt) {
  GoodRelease r;
  const std::string victim_text = "a file the maker keeps\n";
  test::write_file(r.dir / "victim.yml", victim_text);
  // The hard link gets a victim of its own, so each case checks a file that the other case never
  // linked to.
  test::write_file(r.dir / "hard-victim.yml", victim_text);
  struct Planted {
    std::string name;
    std::function<void(const fs::path& at)> plant;
    fs::path victim;
  };
  const std::vector<Planted> cases{
      {"a symbolic link", [&](const fs::path& at) { fs::create_symlink(r.dir / "victim.yml", at); },
       r.dir / "victim.yml"},
      {"a hard link",
       [&](const fs::path& at) { fs::create_hard_link(r.dir / "hard-victim.yml", at); },
       r.dir / "hard-victim.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path feed = r.rel / "latest-mac.yml";
    // The second case finds the feed made in the first, and planting a link fails where a file
    // exists. On the first pass there is nothing to remove, which is not an error.
    fs::remove(feed);
    c.plant(feed);
    const auto made = r.make();
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    // Writing in place would change this file in both cases: a symbolic link leads to it, and a
    // hard link shares its data.
    EXPECT_EQ(read_file(c.victim), victim_text);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(feed)));
    EXPECT_TRUE(read_config(read_file(feed)).has_value()) << read_file(feed);
    struct stat st {};
    ASSERT_EQ(::stat(feed.c_str(), &st), 0);
    // A planted hard link is a regular file too, so the type test above cannot tell it apart. Its
    // link count would be 2; a new file put in its place has 1.
    EXPECT_EQ(st.st_nlink, 1u);
  }
  // The chunk index the feed names is put in place the same way.
  fs::create_symlink(r.dir / "victim.yml", r.rel / "Clipway-1.0.app.kindex");
  const auto chunked = r.make({"--chunked", "--chunk-level", "1"});
  ASSERT_EQ(chunked.exit_code, 0) << chunked.out << chunked.err;
  EXPECT_EQ(read_file(r.dir / "victim.yml"), victim_text);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.rel / "Clipway-1.0.app.kindex")));
  // A device that --output names is written to as it stands.
  const auto shown = r.make({"--output", "/dev/stdout"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The captured standard output must hold the feed itself, in make's own form with the version in
  // double quotes.
  EXPECT_TRUE(contains(shown.out, "version: \"1.0\"")) << shown.out;
}

// The feed's line "size: N" of the entry whose checksum line holds `sha`, and that checksum,
// replaced by those of `file`: the archive re-packed and the feed re-made around the old chunks.
void relist(std::string& yml, const std::string& old_sha, const fs::path& file) {
  // Only the first occurrence of the old checksum is replaced. If it is missing, the ASSERT leaves
  // this helper alone and the calling test goes on with the text unchanged.
  const auto at = yml.find(old_sha);
  ASSERT_NE(at, std::string::npos);
  yml.replace(at, old_sha.size(), calc_sha512(file, true).value());
  // The search starts at the checksum, so it finds the size of the same entry only because make
  // writes that line after it. The 6 skips "size: ", and the number is replaced up to the line
  // end.
  const auto size_at = yml.find("size: ", at) + 6;
  yml.replace(size_at, yml.find('\n', size_at) - size_at, std::to_string(fs::file_size(file)));
}

// After relist the feed's size and checksum fit the re-packed archive, so only comparing the
// chunks with the archive can reveal that they describe the earlier one.
TEST(ReleaseGate, CheckReadsTheChunkedFormBackAgainstItsArchive) {
  struct ChunkedCase {
    std::string name;
    std::function<void(GoodRelease&, std::string& yml)> change;  // nothing: untouched
    std::string problem;
  };
  const std::vector<ChunkedCase> cases{
      {"untouched", nullptr, ""},
      {"a component re-packed after the chunks were made",
       [](GoodRelease& r, std::string& yml) {
         const fs::path file = r.rel / "ffmpeg-6.1.zip";
         // Taken before the file is removed, since this checksum is the key by which relist finds
         // the entry in the feed.
         const std::string old_sha = calc_sha512(file, true).value();
         fs::remove(file);
         test::make_zip_entries(file,
                                {{"ffmpeg/bin/ffmpeg", "ff 2"}, {"ffmpeg/lib/libav.so", "av"}});
         relist(yml, old_sha, file);
       },
       "problem: ffmpeg: The chunked form does not match its archive (ffmpeg-6.1.zip: "},
      {"the application re-packed after the chunks were made",
       [](GoodRelease& r, std::string& yml) {
         const fs::path file = r.rel / "Clipway-1.0.app.zip";
         const std::string old_sha = calc_sha512(file, true).value();
         fs::remove(file);
         test::make_zip_entries(file,
                                with(good_app(), {{kBundle + "/Contents/Resources/new", "n"}}));
         relist(yml, old_sha, file);
       },
       "problem: installer: The chunked form does not match its archive (Clipway-1.0.app.zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new release for each case, because a change rewrites both an archive and the feed.
    GoodRelease r;
    const auto made = r.make({"--chunked", "--chunk-level", "1"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path feed = r.rel / "latest-mac.yml";
    std::string yml = read_file(feed);
    // Without a chunked form in the feed there would be nothing to compare, and the untouched case
    // would pass without testing anything.
    ASSERT_TRUE(contains(yml, "chunked:")) << yml;
    // An empty std::function tests false, so the untouched case keeps the feed exactly as make
    // wrote it.
    if (c.change) {
      c.change(r, yml);
      test::write_file(feed, yml);
    }
    // Checked as it stands and as a server sends it.
    test::NginxServer nginx({.root = r.rel});
    ASSERT_TRUE(nginx.ok());
    // The folder and the served feed must give the same verdict and the same problem text.
    for (const std::string& target : {r.rel.string(), nginx.http_url("/latest-mac.yml")}) {
      SCOPED_TRACE(target);
      const auto checked = run_feed_tool({"check", target});
      if (c.problem.empty()) {
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
        EXPECT_FALSE(contains(checked.out, "problem:")) << checked.out;
      } else {
        EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
        EXPECT_TRUE(contains(checked.out, c.problem)) << c.problem << "\n" << checked.out;
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
