// Where a chunked install looks for chunks it already holds: the names a product file may give
// its other bundles, what an administrator's cache folder offers, and the order the seeds are
// read in (the installed copy first, each place once).
#include "install/chunked_seeds.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) {
    out.push_back(p.string());
  }
  return out;
}

TEST(SeedBundlePlaces, ANameStandsForThePlacesItSays) {
  struct Case {
    std::string name;
    std::optional<fs::path> install_dir;
    std::string home;
    std::vector<std::string> places;
  };
  const std::vector<Case> cases = {
      {"/Applications/Tamrisk Other.app", {}, "/home/u", {"/Applications/Tamrisk Other.app"}},
      {"/opt/maker/bin/Other.app", "/srv", "/home/u", {"/opt/maker/bin/Other.app"}},
      {"{home}/Applications/Other.app", {}, "/home/u", {"/home/u/Applications/Other.app"}},
      {"{home}/Other.app", {}, "/home/u/", {"/home/u/Other.app"}},
      // A name alone: where the installer installs, each place once.
      {"Other.app",
       "/opt/apps",
       "/home/u",
       {"/Applications/Other.app", "/home/u/Applications/Other.app", "/opt/apps/Other.app"}},
      {"Other.app", {}, "/home/u", {"/Applications/Other.app", "/home/u/Applications/Other.app"}},
      {"Other.app",
       "/Applications/",
       "/home/u",
       {"/Applications/Other.app", "/home/u/Applications/Other.app"}},
      // No home known: nothing below it.
      {"{home}/Applications/Other.app", {}, "", {}},
      {"Other.app", {}, "", {"/Applications/Other.app"}},
      // Not bundle paths.
      {"Applications/Other.app", {}, "/home/u", {}},
      {"/Applications/../etc/Other.app", {}, "/home/u", {}},
      {"/Applications/./Other.app", {}, "/home/u", {}},
      {"{home}/../v/Other.app", {}, "/home/u", {}},
      {"/Applications//Other.app", {}, "/home/u", {}},
      {"/Applications/Other.app/", {}, "/home/u", {}},
      {"/Applications/Other", {}, "/home/u", {}},
      {"/Applications/.app", {}, "/home/u", {}},
      {"..app/", {}, "/home/u", {}},
      {"..", {}, "/home/u", {}},
      {"Oth\ner.app", {}, "/home/u", {}},
      {"{home}", {}, "/home/u", {}},
      {"", {}, "/home/u", {}},
      {"/", {}, "/home/u", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strings(seed_bundle_places(c.name, c.install_dir, c.home)), c.places)
        << "\"" << c.name << "\"";
  }
}

// The layout an administrator gives the cache folder: bundles and chunked files at its top,
// nothing read through a link, nothing but folders and regular files.
TEST(FolderSeeds, TheCacheFolderOffersItsBundlesAndItsChunkedFiles) {
  TempDir cache("kestrel-cache-folder");
  fs::create_directories(cache / "Tamrisk Clipway.app/Contents");
  fs::create_directories(cache / "deeper/Nested.app");
  cache.write("Tamrisk-Clipway-1.1.0.app.kstream", "s");
  cache.write("Tamrisk-Clipway-1.1.0.app.kindex", "i");
  cache.write("ffmpeg-6.0.kstream", "s");  // its index is missing: the reading says so later
  cache.write("Flat.app", "a file, not a bundle");
  cache.write("latest.yml", "not this channel's feed");
  fs::create_symlink(cache / "Tamrisk Clipway.app", cache / "Linked.app");
  fs::create_symlink(cache / "Tamrisk-Clipway-1.1.0.app.kstream", cache / "linked.kstream");
  ASSERT_EQ(::mkfifo((cache / "pipe.kstream").c_str(), 0600), 0);

  const FolderSeeds seeds = folder_seeds(cache.path());
  ASSERT_EQ(seeds.bundles.size(), 1U);
  EXPECT_EQ(seeds.bundles[0].root, cache.path());
  EXPECT_EQ(seeds.bundles[0].entries, std::vector<std::string>{"Tamrisk Clipway.app"});
  EXPECT_EQ(seeds.bundles[0].what, "offline cache");
  ASSERT_EQ(seeds.streams.size(), 2U);
  EXPECT_EQ(seeds.streams[0].stream, cache / "Tamrisk-Clipway-1.1.0.app.kstream");
  EXPECT_EQ(seeds.streams[0].index, cache / "Tamrisk-Clipway-1.1.0.app.kindex");
  EXPECT_EQ(seeds.streams[1].stream, cache / "ffmpeg-6.0.kstream");
  EXPECT_EQ(seeds.streams[1].index, cache / "ffmpeg-6.0.kindex");

  const FolderSeeds none = folder_seeds(cache / "absent");
  EXPECT_TRUE(none.bundles.empty() && none.streams.empty());
}

std::vector<std::string> described(const std::vector<Seed>& seeds) {
  std::vector<std::string> out;
  for (const Seed& seed : seeds) {
    if (const auto* tree = std::get_if<SeedTree>(&seed)) {
      std::string entries;
      for (const std::string& e : tree->entries) {
        entries += "/" + e;
      }
      out.push_back(tree->what + ": " + tree->root.string() + entries);
    } else {
      const auto& stream = std::get<SeedStream>(seed);
      out.push_back(stream.what + ": " + stream.stream.string());
    }
  }
  return out;
}

TEST(ApplicationSeeds, TheInstalledCopyFirstThenTheCacheThenTheProductsBundles) {
  TempDir home("kestrel-seeds-home");
  TempDir cache("kestrel-seeds-cache");
  test::ScopedEnv home_env("HOME", home.path().string());
  fs::create_directories(cache / "Old.app");
  cache.write("App-1.0.app.kstream", "s");
  cache.write("App-1.0.app.kindex", "i");
  Settings settings;
  settings.seed_folder = cache.path();
  settings.seed_bundles = {"Tamrisk Clipway.app",  // the installed copy's own places: read once
                           "{home}/Applications/Tamrisk Other.app", "not/a bundle.app",
                           "/Applications/Tamrisk Third.app"};
  AppInfo info;
  info.name = "Tamrisk Clipway";
  info.install_dir = "/opt/apps";
  const std::string h = home.path().string();
  const std::string c = cache.path().string();
  EXPECT_EQ(described(application_seeds(info, settings)),
            (std::vector<std::string>{
                "installed copy: /Applications/Tamrisk Clipway.app",
                "installed copy: " + h + "/Applications/Tamrisk Clipway.app",
                "installed copy: /opt/apps/Tamrisk Clipway.app",
                "offline cache: " + c + "/App-1.0.app.kstream",
                "offline cache: " + c + "/Old.app",
                "bundle named by the product: " + h + "/Applications/Tamrisk Other.app",
                "bundle named by the product: /Applications/Tamrisk Third.app",
            }));

  // A component: its installed folder, then the cache's chunked files (bundles are applications).
  EXPECT_EQ(described(component_seeds("ffmpeg", "/data/components", settings)),
            (std::vector<std::string>{"installed component: /data/components/ffmpeg",
                                      "offline cache: " + c + "/App-1.0.app.kstream"}));

  // Without a cache folder or named bundles, the installed copy alone.
  EXPECT_EQ(described(application_seeds(info, Settings{})).size(), 3U);
}

}  // namespace
}  // namespace kestrel
