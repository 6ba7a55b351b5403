// What `cmake --install` lays out for a maker to ship, and the installer run from it: the Linux
// folder and the macOS bundle layout hold what the README lists, and each installs from an
// offline feed folder "application/" beside the installer, written and checked by kestrel-feed.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "kestrel/product_config.h"
#include "support/feed_tool.h"
#include "system/process.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

ProcessOutput run_ok(std::vector<std::string> argv) {
  auto out = run_process(argv);
  EXPECT_TRUE(out.has_value()) << argv[0];
  if (!out)
    return {};
  EXPECT_EQ(out->exit_code, 0) << render_argv(argv) << "\n" << out->out << out->err;
  return *out;
}

// `cmake --install` of this build tree into `prefix`, for one component or the default set.
void install_layout(const fs::path& prefix, const std::string& component = "") {
  std::vector<std::string> argv{KESTREL_CMAKE, "--install", KESTREL_BUILD_DIR, "--prefix",
                                prefix.string()};
  if (!component.empty()) {
    argv.push_back("--component");
    argv.push_back(component);
  }
  run_ok(argv);
}

// The maker's release folder: archives, then the feed kestrel-feed writes for them, with
// absolute addresses so that it also serves as an offline folder, checked where it stands.
void make_offline_feed(const fs::path& folder) {
  fs::remove_all(folder);  // a build configured with KESTREL_OFFLINE_FEED has installed one
  fs::create_directories(folder);
  TempDir work("kestrel-bundle-src");
  make_app_bundle(work / "app");
  make_7z(work / "app", folder / "Tamrisk-Clipway-1.2.0.app.7z");
  test::write_file(work / "ff/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
  make_7z(work / "ff", folder / "ffmpeg-6.1.7z");
  run_ok(test::feed_tool_argv({"make", folder.string(), "--version", "1.2.0", "--base-url",
                               "https://dl.tamrisk.example/clipway/"}));
  const auto checked = run_ok(test::feed_tool_argv({"check", folder.string()}));
  EXPECT_FALSE(contains(checked.out, "problem:")) << checked.out;
}

// The installer at `binary`, started with no feed argument: it must find application/ itself.
void expect_installs_offline(const fs::path& binary, const fs::path& feed_folder) {
  test::ScopedEnv which("KESTREL_BUNDLE_BINARY", binary.string());
  TempDir home("kestrel-bundle-home");
  const RunResult run = run_kestrel(home.path(), {"--silent"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_TRUE(fs::exists(home / "Applications/Tamrisk Clipway.app/Contents/Info.plist"));
  EXPECT_EQ(test::read_file(data_dir(home.path()) / "com.tamrisk.clipway/ffmpeg/bin/ffmpeg"),
            "#!/bin/sh\necho ffmpeg\n");
  const std::string log = test::read_file(log_file(home.path()));
  EXPECT_TRUE(contains(
      log, "offline mode, use local yml " + (feed_folder / "latest-mac.yml").string() + "\n"))
      << log;
}

bool is_executable(const fs::path& file) {
  return fs::is_regular_file(file) &&
         (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

class Bundle : public IsolatedRun {};

TEST_F(Bundle, TheLinuxFolderHoldsTheInstallerAndInstallsFromTheFeedBesideIt) {
  TempDir out("kestrel-bundle");
  const fs::path folder = fs::canonical(out.path()) / "Tamrisk Clipway Installer";
  install_layout(folder);
  for (const char* program : {"kestrel", "7z"})
    EXPECT_TRUE(is_executable(folder / program)) << program;
  EXPECT_TRUE(fs::exists(folder / "7z.so"));              // the archive tool's codecs
  EXPECT_TRUE(fs::exists(folder / "kestrel-window.so"));  // the window, loaded when one opens
  EXPECT_TRUE(test::read_file(folder / "resources/logo.icns").starts_with("icns"));
  EXPECT_TRUE(fs::exists(folder / "resources/logo.png"));
  EXPECT_TRUE(contains(test::read_file(folder / "resources/LICENSE.txt"), "LICENSE"));
  // The macOS layout is not part of the default set.
  EXPECT_FALSE(fs::exists(folder / (std::string(product::kProductName) + ".app")));

  make_offline_feed(folder / "application");
  expect_installs_offline(folder / "kestrel", folder / "application");
}

TEST_F(Bundle, TheMacLayoutHasItsPlistAndFindsTheFeedBesideTheBundle) {
  TempDir out("kestrel-bundle");
  const fs::path folder = fs::canonical(out.path());
  install_layout(folder, "macos");
  const fs::path contents = folder / (std::string(product::kProductName) + ".app") / "Contents";
  for (const char* program : {"kestrel", "7z"})
    EXPECT_TRUE(is_executable(contents / "MacOS" / program)) << program;
  EXPECT_TRUE(test::read_file(contents / "Resources/logo.icns").starts_with("icns"));

  // The property list carries the product file's identity.
  const std::string plist = test::read_file(contents / "Info.plist");
  auto entry = [](const std::string& key, std::string_view value) {
    return "<key>" + key + "</key><string>" + std::string(value) + "</string>";
  };
  EXPECT_TRUE(contains(plist, entry("CFBundleIdentifier", product::kBundleIdentifier))) << plist;
  EXPECT_TRUE(contains(plist, entry("CFBundleName", product::kProductName))) << plist;
  EXPECT_TRUE(contains(plist, entry("CFBundleShortVersionString", product::kVersion))) << plist;
  EXPECT_TRUE(contains(plist, entry("CFBundleExecutable", "kestrel"))) << plist;
  EXPECT_TRUE(contains(plist, entry("CFBundleIconFile", product::kIcon))) << plist;

  make_offline_feed(folder / "application");
  expect_installs_offline(contents / "MacOS/kestrel", folder / "application");
}

// The package target's archives: one per layout, each under one top-level folder, holding the
// files the installed layouts hold.
TEST(BundlePackage, BothArchivesHoldTheirLayout) {
  TempDir out("kestrel-package");
  run_ok({KESTREL_CPACK, "--config", std::string(KESTREL_BUILD_DIR) + "/CPackConfig.cmake", "-B",
          out.path().string()});
  const std::string stem =
      std::string(product::kProductName) + "-" + std::string(product::kVersion);
  const std::string app = std::string(product::kProductName) + ".app/Contents/";
  struct Layout {
    std::string archive;
    std::vector<std::string> entries;
  };
  const std::vector<Layout> layouts = {
      {stem + "-linux.tar.gz",
       {"kestrel", "7z", "7z.so", "kestrel-window.so", "resources/logo.icns",
        "resources/LICENSE.txt"}},
      {stem + "-macos.tar.gz",
       {app + "Info.plist", app + "MacOS/kestrel", app + "MacOS/7z",
        app + "MacOS/kestrel-window.so", app + "Resources/logo.icns"}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.archive);
    const auto listed = run_ok({"tar", "tzf", (out / layout.archive).string()});
    for (const auto& entry : layout.entries)
      EXPECT_TRUE(contains(listed.out, stem + "/" + entry + "\n")) << entry << "\n" << listed.out;
  }
}

}  // namespace
}  // namespace kestrel::e2e
