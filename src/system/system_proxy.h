// The desktop's proxy settings, asked per address: on Linux through GIO's proxy resolver, which
// reads the GNOME settings (glib-networking) and has their PAC script run by glib-pacrunner; on
// macOS through CFNetwork (see docs/porting-macos.md). Callers above decide the order of the rules.
//
// The resolver and what it drags in (libproxy, its JavaScript PAC runner, ICU: about 6 MiB of
// resident memory) are loaded only when the settings need them: the settings are read cheaply
// first, and a desktop that asks for no proxy is answered without them.
#pragma once

#include <functional>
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
  // The look-up was given up because `stop` said so; `error` then says it was abandoned.
  bool stopped = false;
};

// Asked often, from the calling thread, while a look-up waits (a script that is slow, or never
// answers); true gives the look-up up at once. Empty: the look-up waits as long as the resolver
// does.
using StopLookup = std::function<bool()>;

// Blocks while the settings are read and a script runs; call it from a worker thread. Safe to
// call from several threads at once; look-ups of different threads never wait for each other
// here. A look-up given up by `stop` leaves nothing running in this process that holds the
// caller: the resolver's pending call is cancelled and its late answer dropped.
SystemProxyAnswer system_proxy_for(const std::string& url, const StopLookup& stop = {});

}  // namespace kestrel::platform
