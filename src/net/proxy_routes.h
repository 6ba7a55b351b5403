// Which way a request goes: through which proxies, in which order, and where that rule came
// from. The proxy environment variables decide when one is set (NO_PROXY exempts hosts from
// them); otherwise the desktop's settings or their PAC script do, asked once per scheme, host and
// port until the next run (forget); when the settings cannot be used the request goes direct.
// Each host's way is logged once, without credentials.
//
// A script gets one budget for the whole run (ProxyRouter::Limits::script_budget of waiting, with
// any number of hosts asked at once): when it is spent, or a script failed, the script counts as
// failed for every host until the next run and everything goes direct, logged once. Hosts are
// asked side by side, so a statistics host whose answer is slow never holds the feed's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_clock.h"
#include "system/system_proxy.h"

namespace kestrel {

struct ProxyRoute {
  std::string proxy;   // the address curl connects through ("http://host:3128"); empty: direct
  std::string origin;  // where the rule came from: "environment", "NO_PROXY", "system settings",
                       // "PAC http://wpad.corp/proxy.pac", "... failed" (direct because of it),
                       // "system settings, not awaited" (the request stopped waiting for them)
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

// What the run is told it waits on while the settings are asked: "Waiting for the proxy
// settings…" in the window and in silent mode.
inline constexpr std::string_view kProxySettingsWait = "the proxy settings";

// What one request's look-up waits under; both may be absent.
struct RouteWait {
  // The run's stall clock: charged while the settings are asked, told that the run waits on
  // kProxySettingsWait once the look-up has taken Limits::tell_after, and checked for the end of
  // the run (which ends the wait: the request then fails on the clock).
  RunClock* clock = nullptr;
  // Becomes true from another thread: the wait ends at once and the request goes direct.
  const std::atomic<bool>* abandon = nullptr;
};

struct ProxyLookupLimits {
  // How long the run's look-ups may wait on the settings (and their script) in all.
  std::chrono::milliseconds script_budget{std::chrono::seconds(5)};
  // A look-up that takes this long tells the run it waits on the proxy settings.
  std::chrono::milliseconds tell_after{std::chrono::seconds(1)};
};

class ProxyRouter {
 public:
  using SystemLookup = std::function<platform::SystemProxyAnswer(const std::string& url,
                                                                 const platform::StopLookup& stop)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  using Limits = ProxyLookupLimits;

  // `now` is the time source of the budget (tests hand a fake one); empty: the steady clock.
  explicit ProxyRouter(SystemLookup lookup, Limits limits = {}, Now now = {});

  // The ways to reach `url`, best first, never empty. The first is what a request uses; an
  // attempt that fails at a proxy may go on with the next entry. Each host is asked once;
  // requests for a host being asked wait for that answer, other hosts do not.
  std::vector<ProxyRoute> routes_for(const EnvProxyRule& env, std::string_view url,
                                     RouteWait wait = {});

  // Starts afresh, as a new installation run does: the next request of each host asks the
  // settings again (the user may have changed them after a failure), with a whole budget, and is
  // logged again.
  void forget();

 private:
  struct Asking;
  std::vector<ProxyRoute> system_routes(const std::string& url, const std::string& key,
                                        const RouteWait& wait);
  std::vector<ProxyRoute> ask(const std::string& url, const std::string& key, const RouteWait& wait,
                              std::unique_lock<std::mutex>& lock);
  bool wait_for_other(const std::string& url, const std::string& key, const RouteWait& wait,
                      std::unique_lock<std::mutex>& lock);
  std::vector<ProxyRoute> settle(const platform::SystemProxyAnswer& answer, bool out_of_time);
  void tell_locked(RunClock* clock, bool waiting);
  void advance_locked(std::chrono::steady_clock::time_point now);
  bool budget_spent_locked() const;
  std::chrono::steady_clock::time_point now() const;
  void log_once(const std::string& host, const std::vector<ProxyRoute>& routes);

  SystemLookup lookup_;
  Limits limits_;
  Now now_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::vector<ProxyRoute>> cache_;
  std::set<std::string> asking_;       // keys whose look-up is under way
  std::optional<std::string> failed_;  // origin of every route once the settings failed
  int open_ = 0;                       // look-ups under way
  std::chrono::steady_clock::time_point last_;
  std::chrono::nanoseconds used_{0};  // time with at least one look-up under way
  std::uint64_t generation_ = 0;      // counts forget(): answers of an older run are dropped
  std::map<RunClock*, int> telling_;  // look-ups that told each run it waits on the settings
  std::set<std::string> logged_;
  bool failure_logged_ = false;
};

// The process's router over the desktop's settings: its answers last as long as the run.
std::shared_ptr<ProxyRouter> system_proxy_router();

}  // namespace kestrel
