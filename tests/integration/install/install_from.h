// A whole installation of the product from a feed address, as the installer's run makes it, for
// the tests of the release tool that check the installer takes what the tool wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"
#include "install/install.h"
#include "integration/install/archive_fixtures.h"
#include "support/test_servers.h"

namespace kestrel::test {

// run_install of Tamrisk Clipway from `feed` with HOME = home_dir and the default data folder
// below it, the events recorded and dropped.
inline Result<void> install_from(const std::string& feed, const std::filesystem::path& home_dir) {
  ScopedEnv home("HOME", home_dir.string());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  RecordingApp app;
  return run_install(
      AppInfo{"video", "clipway", "Tamrisk Clipway", "com.tamrisk.clipway", "tamrisk", feed}, app,
      product_settings(), default_install_tools());
}

}  // namespace kestrel::test
