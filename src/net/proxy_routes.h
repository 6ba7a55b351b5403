// Which way a request goes: through which proxies, in which order, and where that rule came
// from. The proxy environment variables decide when one is set (NO_PROXY exempts hosts from
// them); otherwise the desktop's settings or their PAC script do, asked once per scheme, host and
// port until the next run (forget); when the settings cannot be used the request goes direct.
// Each host's way is logged once, without credentials.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/system_proxy.h"

namespace kestrel {

struct ProxyRoute {
  std::string proxy;   // the address curl connects through ("http://host:3128"); empty: direct
  std::string origin;  // where the rule came from: "environment", "NO_PROXY", "system settings",
                       // "PAC http://wpad.corp/proxy.pac"
};

// The rule the proxy environment variables give, read once when a client is built. At most one
// of the two proxies is set (an HTTP one wins, see create_http_client).
struct EnvProxyRule {
  std::optional<std::string> http_proxy;   // for http:// addresses
  std::optional<std::string> https_proxy;  // for https:// addresses
  std::string no_proxy;                    // no_proxy, else NO_PROXY (as curl reads them)

  bool set() const { return http_proxy.has_value() || https_proxy.has_value(); }
};

// The proxy entries of a system answer as routes, in order: "direct://" becomes a direct route,
// "socks://" a SOCKS5 proxy that resolves names itself; schemes curl cannot use are left out.
std::vector<ProxyRoute> routes_from_system(const platform::SystemProxyAnswer& answer);

class ProxyRouter {
 public:
  using SystemLookup = std::function<platform::SystemProxyAnswer(const std::string& url)>;

  explicit ProxyRouter(SystemLookup lookup);

  // The ways to reach `url`, best first, never empty. The first is what a request uses; an
  // attempt that fails at a proxy may go on with the next entry. Lookups of different hosts wait
  // for each other; each host is asked once.
  std::vector<ProxyRoute> routes_for(const EnvProxyRule& env, std::string_view url);

  // Starts afresh, as a new installation run does: the next request of each host asks the
  // settings again (the user may have changed them after a failure) and is logged again.
  void forget();

 private:
  std::vector<ProxyRoute> system_routes(const std::string& url, const std::string& key);
  void log_once(const std::string& host, const std::vector<ProxyRoute>& routes);

  SystemLookup lookup_;
  std::mutex mutex_;
  std::map<std::string, std::vector<ProxyRoute>> cache_;
  std::set<std::string> logged_;
  bool failure_logged_ = false;
};

// The process's router over the desktop's settings: its answers last as long as the run.
std::shared_ptr<ProxyRouter> system_proxy_router();

}  // namespace kestrel
