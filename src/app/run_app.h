// The `kestrel` executable's start-up: read the arguments, set up logging, then either run one
// installation without a window (--silent) or hand over to the window shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "core/settings.h"

namespace kestrel {

// Starts the window shell and runs its event loop; returns the exit code.
using WindowRunner = std::function<int(const CliOptions& options, const Settings& settings)>;

// The whole start-up: --help, argument errors (exit code 2), the log (a log folder that cannot be
// created ends with a message on standard error and exit code 1; unknown arguments of window mode
// are logged as warnings), then silent mode or the window. Without a window runner (a build
// without the shell) the window path falls back to silent mode with a message.
int run_app(std::vector<std::string> args, const Settings& settings, const WindowRunner& window);

// Whether a window can be opened: on Linux a DISPLAY or WAYLAND_DISPLAY is set; elsewhere always.
bool display_available();

}  // namespace kestrel
