// The desktop's proxy settings, asked per address: on Linux through GIO's proxy resolver, which
// reads the GNOME or KDE settings (glib-networking) and runs a PAC script (libproxy); on macOS
// through CFNetwork (see docs/porting-macos.md). Callers above decide the order of the rules.
#pragma once

#include <string>
#include <vector>

namespace kestrel::platform {

struct SystemProxyAnswer {
  // The ways to reach the address in the order the settings give them: "direct://",
  // "http://host:port", "socks5://host:port", ... Userinfo the settings hold stays in them.
  std::vector<std::string> proxies;
  // The script the settings point to when they name one ("automatic" mode), else empty.
  std::string pac_url;
  // Non-empty when the settings or their script could not be used; `proxies` is then empty.
  // A field rather than a Result: the router in net/ takes the whole answer through its lookup
  // seam, and an unusable setting is a rule to log and skip there, not a failure of the call.
  std::string error;
};

// Blocks while the settings are read and a script runs (the GNOME resolver gives up after 25
// seconds); call it from a worker thread. Safe to call from several threads at once.
SystemProxyAnswer system_proxy_for(const std::string& url);

}  // namespace kestrel::platform
