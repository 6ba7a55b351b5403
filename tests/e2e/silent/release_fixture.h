// One release of the product as the transaction tests install it (the application and two
// support components, each carrying its version), and what a test checks afterwards: whether
// one release is installed whole and nothing of a run is left.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace kestrel::e2e {

inline const std::string kApp = "Tamrisk Clipway.app";

// One release: the application and two support components, each carrying `version` in a file
// so that a mix of two releases shows.
struct Release {
  test::TempDir dir{"kestrel-e2e-release"};
  std::string version;
  std::string app_file;

  explicit Release(const std::string& v, std::size_t padding = 0)
      : version(v), app_file("Tamrisk-Clipway-" + v + ".app.7z") {
    test::TempDir work("kestrel-e2e-src");
    make_app_bundle(work / "app");
    test::write_file(work / "app" / kApp / "Contents/Resources/version", v);
    if (padding > 0) {
      std::string noise(padding, '\0');
      std::uint64_t x = 88172645463325252ull;
      for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      test::write_file(work / "app" / kApp / "Contents/Resources/padding.bin", noise);
    }
    make_7z(work / "app", dir / app_file);
    test::write_file(work / "ff/ffmpeg/version", v);
    make_7z(work / "ff", dir / ("ffmpeg-" + v + ".7z"));
    test::write_file(work / "nm/node_modules.asar", "asar " + v);
    test::write_file(work / "nm/node_modules.asar.unpacked/addon.node", "native " + v);
    make_7z(work / "nm", dir / ("node_modules-" + v + ".7z"));
    write(base());
  }
  std::string base() const { return "https://dl.tamrisk.example/clipway/"; }
  void write(const std::string& base_url) const {
    write_feed(dir.path(), version, app_file,
               {{"ffmpeg", version, "ffmpeg-" + version + ".7z"},
                {"node_modules", version, "node_modules-" + version + ".7z"}},
               base_url);
  }
  std::vector<std::string> args() const {
    return {"--silent", "--feed-url", dir.path().string() + "/"};
  }
};

inline fs::path components_dir(const fs::path& home) {
  return data_dir(home) / "com.tamrisk.clipway";
}

inline std::vector<std::string> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      out.push_back(it->path().filename().string());
    }
  }
  return out;
}

// Which release is installed, when one is installed whole: the bundle, both components and the
// record all of one version, no staging folder and no journal left. Empty otherwise.
inline std::string whole_release(const fs::path& home) {
  const fs::path comp = components_dir(home);
  const std::string app =
      test::read_file(home / "Applications" / kApp / "Contents/Resources/version");
  const std::string ff = test::read_file(comp / "ffmpeg/version");
  const std::string asar = test::read_file(comp / "node_modules.asar");
  const std::string native = test::read_file(comp / "node_modules.asar.unpacked/addon.node");
  const auto records =
      nlohmann::json::parse(test::read_file(data_dir(home) / "componments.json"), nullptr, false);
  const bool same =
      !app.empty() && ff == app && asar == "asar " + app && native == "native " + app &&
      records.is_object() &&
      records.value("ffmpeg", nlohmann::json::object()).value("version", "") == app &&
      records.value("node_modules", nlohmann::json::object()).value("version", "") == app;
  const bool clean = entries_starting(home / "Applications", ".kestrel-").empty() &&
                     entries_starting(comp, ".kestrel-").empty() &&
                     !fs::exists(data_dir(home) / "install-journal.json");
  EXPECT_TRUE(same) << "app " << app << ", ffmpeg " << ff << ", asar " << asar << ", native "
                    << native << ", records " << records.dump();
  EXPECT_TRUE(clean) << "staging or journal left: "
                     << testing::PrintToString(entries_starting(home / "Applications", ".kestrel-"))
                     << testing::PrintToString(entries_starting(comp, ".kestrel-"));
  return same && clean ? app : std::string();
}

}  // namespace kestrel::e2e
