/*
 * Switches the process to keyfile-backed GNOME settings through its environment, and finds and
 * kills the PAC runner by parsing what dbus-send prints. The two functions share no state.
 */
#include "support/desktop_proxy.h"

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "system/process.h"

namespace kestrel::test {

void use_keyfile_desktop(const std::filesystem::path& config_home) {
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "ALL_PROXY", "all_proxy", "GIO_USE_PROXY_RESOLVER"}) {
    unsetenv(v);
  }
}

void end_pac_runner() {
  const std::vector<std::string> argv = {"dbus-send",
                                         "--session",
                                         "--print-reply",
                                         "--dest=org.freedesktop.DBus",
                                         "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                         "string:org.gtk.GLib.PACRunner"};
  auto answer = run_process(argv);
  if (!answer || !answer->success())
    return;
  const auto at = answer->out.find("uint32 ");
  if (at == std::string::npos)
    return;
  // The reply holds, say, "uint32 4242"; skipping the 7 characters of "uint32 " leaves atoi at the
  // digits.
  const int pid = std::atoi(answer->out.c_str() + at + 7);
  // Zero or a negative pid would make kill signal whole process groups, and 1 is init.
  if (pid > 1)
    ::kill(pid, SIGKILL);
}

}  // namespace kestrel::test
