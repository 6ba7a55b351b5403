// What every window test gives the program it runs on the private X server: the environment of a
// desktop session with nothing of the developer's in it, and screenshots under tests/artifacts/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/test_servers.h"
#include "window/window_session.h"
#include "window/x11_probe.h"

namespace kestrel::test {

// The environment for a window program on `display` with HOME = home: a private runtime folder,
// no compositing (it starts sooner under Xvfb), settings in memory, no accessibility bridge
// (a test that reads the window over AT-SPI sets NO_AT_BRIDGE to "" again), no Wayland and no
// trace address of the developer's.
inline std::map<std::string, std::string> window_env(const std::string& display,
                                                     const TempDir& home) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {{"DISPLAY", display},
          {"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"GSETTINGS_BACKEND", "memory"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", ""},
          {"TRACE_URL", ""}};
}

// The whole screen, or one window when `window` is given, saved as KESTREL_ARTIFACTS_DIR/name.
inline void screenshot(const std::string& display, const std::string& name, Window window = 0) {
  using namespace std::chrono_literals;
  std::filesystem::create_directories(KESTREL_ARTIFACTS_DIR);
  Process import;
  std::string file = std::string(KESTREL_ARTIFACTS_DIR) + "/" + name;
  std::string target = window == 0 ? "root" : std::to_string(window);
  ASSERT_TRUE(import.start({"import", "-display", display, "-window", target, file}, {}));
  ASSERT_EQ(import.wait(20s), 0) << "import failed for " << file;
}

}  // namespace kestrel::test
