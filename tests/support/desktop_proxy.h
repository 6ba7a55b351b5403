// The desktop's proxy settings as a GNOME session holds them, for tests that run under
// dbus-run-session: GSettings reads a keyfile under a temporary XDG_CONFIG_HOME, and GIO's GNOME
// resolver hands PAC scripts to glib-pacrunner, which D-Bus starts on the test's own bus.
#pragma once

#include <filesystem>

namespace kestrel::test {

// Points this process at a GNOME desktop whose settings are config_home's
// glib-2.0/settings/keyfile, and clears the proxy variables (and any forced GIO resolver) that
// would otherwise win over them. Call it before anything asks GIO: the backend and the desktop
// are read once per process.
void use_keyfile_desktop(const std::filesystem::path& config_home);

// Ends the glib-pacrunner that this test's bus started, by the pid the bus gives for it; nothing
// when none is running. A script that never returns keeps it busy after the tests are done.
void end_pac_runner();

}  // namespace kestrel::test
