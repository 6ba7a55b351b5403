// The installer's window as a module of its own (Linux): GTK and WebKitGTK hold about 44 MiB of
// resident memory once loaded, so the executable does not link them. Only window mode loads
// them, by loading the shell from "kestrel-window.so" (the GTK backend with the page files), which
// the build puts beside the executable and the packaging installs with it; --silent, --help and
// the other modes never touch it.
//
// The module takes the logger from the executable: the executable exports its own symbols of
// namespace kestrel (src/shell/executable_exports.list) and the module is linked without the core
// library, so there is one log (one file, one threshold, one shutdown) whichever side writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "kestrel/product_config.h"
#include "shell/shell.h"

namespace kestrel {

inline constexpr std::string_view kWindowModuleFile = "kestrel-window.so";

// What the module exports, with C linkage so that the name is the same for every compiler:
//   kestrel::Shell* kestrel_window_make_shell(int interface, const char* version);
// It answers a new shell, or nullptr when `interface` or `version` is not the module's own (a
// module left by another build of the installer, whose Shell may differ).
inline constexpr const char* kWindowModuleEntry = "kestrel_window_make_shell";
// Raised whenever the Shell interface, the types it passes or the logger's change.
inline constexpr int kWindowModuleInterface = 1;

// The build that the module and the executable must both come from: "<bundle id> <version>".
inline std::string window_module_build() {
  return std::string(product::kBundleIdentifier) + " " + std::string(product::kVersion);
}

// Loads the module beside the running executable (from /proc/self/exe, never from the
// environment, the working folder or the arguments: a path from outside would let anyone have
// their code run as the installer) and makes the shell. The module is never unloaded. Fails, with
// "the installer's window module <path> is missing or damaged (<cause>); reinstall, or use
// --silent to install without a window", when the file is absent, cannot be loaded, lacks the
// entry point or refuses this executable.
Result<std::unique_ptr<Shell>> load_window_module();

}  // namespace kestrel
