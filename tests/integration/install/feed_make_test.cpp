// `kestrel-feed make`: the feed it writes reads back with the checksums and sizes of the
// archives, and an installation from it succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "feed/config.h"
#include "feed/retrieval.h"
#include "install/install.h"
#include "integration/install/archive_fixtures.h"
#include "support/feed_tool.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// A non-zero exit still counts as a value here, so the refusal test can read exit_code and err.
// Only a process that could not be run fails the check, and the caller then gets an empty
// ProcessOutput. EXPECT is used because ASSERT cannot appear in a function that returns a value.
ProcessOutput run_tool(const std::vector<std::string>& args) {
  auto out = run_process(test::feed_tool_argv(args));
  EXPECT_TRUE(out.has_value());
  return out ? *out : ProcessOutput{};
}

// Computes the expected value with Python's hashlib, independently of the code under test. The
// expression is spliced into the script as source, with d holding the file's bytes, while the path
// travels as an argument and needs no quoting.
std::string oracle(const fs::path& file, const std::string& expr) {
  auto out = run_process(std::vector<std::string>{
      "python3", "-c",
      "import base64, hashlib, sys; d = open(sys.argv[1], 'rb').read(); print(" + expr + ")",
      file.string()});
  EXPECT_TRUE(out.has_value());
  // Drops the newline that print adds. If the script printed nothing, size() - 1 wraps to the
  // largest value and substr returns "", so the caller's comparison fails.
  return out ? out->out.substr(0, out->out.size() - 1) : "";
}

// A feed folder with one application archive, two component archives and a text file that must not
// reach the feed. The archives' sources sit in a sibling folder, outside what the tool scans. dir
// stays the first member because src and feed are built from it.
struct Folder {
  TempDir dir{"kestrel-feed-make"};
  fs::path src = dir / "src";
  fs::path feed = dir / "feed";
  Folder() {
    fs::create_directories(feed);
    test::write_file(src / "app/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway", "bin");
    test::write_file(src / "app/Tamrisk Clipway.app/Contents/Info.plist", "<plist/>");
    test::make_7z(feed / "TamriskClipway-1.2.0.app.7z", src / "app", {"Tamrisk Clipway.app"});
    test::write_file(src / "ff/ffmpeg/bin/ffmpeg", "ff");
    test::make_7z(feed / "ffmpeg-6.1.7z", src / "ff", {"ffmpeg"});
    // The installer is expected to put this in place as node_modules.asar, without the _tmp
    // ending.
    test::write_file(src / "nm/node_modules.asar_tmp", "asar");
    test::make_7z(feed / "node_modules.7z", src / "nm", {"node_modules.asar_tmp"});
    test::write_file(feed / "notes.txt", "not an archive");
  }
};

TEST(FeedMake, WritesAFeedTheInstallerReadsAndInstallsFrom) {
  Folder f;
  auto out = run_tool({"make", f.feed.string(), "--version", "1.2.0", "--base-url",
                       "https://cdn.invalid/releases"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, (f.feed / "latest-mac.yml").string() + "\n");

  auto config = read_config(read_file(f.feed / "latest-mac.yml"));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->version, "1.2.0");
  const fs::path app = f.feed / "TamriskClipway-1.2.0.app.7z";
  // Must stop the test on a mismatch, since files[0] is read next.
  ASSERT_EQ(config->files.size(), 1u);
  EXPECT_EQ(config->files[0],
            (FileEntry{"https://cdn.invalid/releases/TamriskClipway-1.2.0.app.7z",
                       oracle(app, "base64.b64encode(hashlib.sha512(d).digest()).decode()"),
                       fs::file_size(app)}));
  const fs::path ff = f.feed / "ffmpeg-6.1.7z";
  const fs::path nm = f.feed / "node_modules.7z";
  // Role and version come from the file name: ffmpeg-6.1.7z gives ffmpeg and 6.1. node_modules.7z
  // carries no version, so it takes 1.2.0 from --version.
  EXPECT_EQ(
      config->componments,
      (std::vector<Component>{
          {"ffmpeg", "6.1", "https://cdn.invalid/releases/ffmpeg-6.1.7z",
           oracle(ff, "base64.b64encode(hashlib.sha512(d).digest()).decode()"), fs::file_size(ff)},
          {"node_modules", "1.2.0", "https://cdn.invalid/releases/node_modules.7z",
           oracle(nm, "base64.b64encode(hashlib.sha512(d).digest()).decode()"), fs::file_size(nm)},
      }));

  // The same folder as an offline feed installs.
  TempDir home{"kestrel-home"};
  // Both variables must be set before run_install, so that it works under the temporary home and
  // its data lands in .local/share there.
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
  test::RecordingApp app_handle;
  // The feed's URLs use the reserved .invalid domain, which never resolves, so success means the
  // archives were taken from the local folder.
  auto result = run_install(AppInfo{"video", "clipway", "Tamrisk Clipway", "com.tamrisk.clipway",
                                    "tamrisk", (f.feed / "latest-mac.yml").string()},
                            app_handle, product_settings(), default_install_tools());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(read_file(home / "Applications/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway"),
            "bin");
  EXPECT_EQ(read_file(home / ".local/share/Tamrisk Clipway/com.tamrisk.clipway/node_modules.asar"),
            "asar");
}

// Without --base-url the URLs are bare file names. The renamed archive has lost its ".app" part,
// and --app names it as the application.
TEST(FeedMake, RelativeUrlsWithoutBaseAndAnExplicitApp) {
  Folder f;
  fs::rename(f.feed / "TamriskClipway-1.2.0.app.7z", f.feed / "Clipway.7z");
  auto out = run_tool({"make", f.feed.string(), "--version", "2", "--app", "Clipway.7z", "--output",
                       (f.dir / "out.yml").string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto config = read_config(read_file(f.dir / "out.yml"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->files[0].url, "Clipway.7z");
  EXPECT_EQ(config->componments[0].url, "ffmpeg-6.1.7z");
  // --output replaces the default location rather than adding a second copy.
  EXPECT_FALSE(fs::exists(f.feed / "latest-mac.yml"));
}

// In each case the tool must exit with 1, name the problem on stderr and leave no feed behind.
TEST(FeedMake, RefusesWhatWouldMakeABadFeed) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_files;
    std::vector<std::string> args;
    std::string error;
  };
  // The error field is a fragment searched for in stderr, not the whole message. For the duplicate
  // role, ffmpeg-7.0.7z clashes with the fixture's ffmpeg-6.1.7z, as both give ffmpeg.
  const std::vector<Case> cases = {
      {"no version", {}, {}, "make needs --version"},
      {"second application archive", {"Other.app.zip"}, {"--version", "1"}, "two application"},
      {"reserved role", {"installer-1.0.7z"}, {"--version", "1"}, "gives the role \"installer\""},
      {"duplicate role", {"ffmpeg-7.0.7z"}, {"--version", "1"}, "give the same role ffmpeg"},
      {"relative base", {}, {"--version", "1", "--base-url", "cdn/x"}, "--base-url must be"},
      {"unknown app", {}, {"--version", "1", "--app", "nope.7z"}, "--app nope.7z is not"},
      {"name that needs encoding",
       {"my tool-1.0.7z"},
       {"--version", "1"},
       "\"my tool-1.0.7z\" needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's extra files from triggering another's error.
    Folder f;
    for (const auto& extra : c.extra_files) {
      // The extras are copies of a valid archive, so only their names differ.
      fs::copy_file(f.feed / "ffmpeg-6.1.7z", f.feed / extra);
    }
    std::vector<std::string> args{"make", f.feed.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = run_tool(args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find(c.error), std::string::npos) << out.err;
    EXPECT_FALSE(fs::exists(f.feed / "latest-mac.yml"));
  }
  auto help = run_tool({"make", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Roles come from the file names"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
