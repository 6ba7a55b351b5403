#include "net/proxy_routes.h"

#include "core/log.h"
#include "net/proxy.h"
#include "net/url.h"

namespace kestrel {
namespace {

// The host as NO_PROXY compares it: without userinfo, port and the brackets' content kept.
std::string bare_host(std::string_view url) {
  auto host = host_of(url);
  if (!host)
    return "";
  std::string_view h = *host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    return std::string(h.substr(0, close == std::string_view::npos ? h.size() : close + 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

// The cache key: a PAC may answer differently per scheme and port, never per path.
std::string key_of(std::string_view url) {
  const auto colon = url.find(':');
  std::string key(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (auto& c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + "://" + host_of(url).value_or("");
}

std::string describe(const std::vector<ProxyRoute>& routes) {
  std::string out;
  for (const auto& r : routes) {
    if (!out.empty())
      out += ", then ";
    out += r.proxy.empty() ? "direct" : "through " + redact_userinfo(r.proxy);
  }
  return out;
}

}  // namespace

std::vector<ProxyRoute> routes_from_system(const platform::SystemProxyAnswer& answer) {
  const std::string origin = answer.pac_url.empty() ? "system settings" : "PAC " + answer.pac_url;
  std::vector<ProxyRoute> routes;
  for (const auto& entry : answer.proxies) {
    const auto sep = entry.find("://");
    if (sep == std::string::npos)
      continue;
    std::string scheme = entry.substr(0, sep);
    const std::string rest = entry.substr(sep + 3);
    if (scheme == "direct") {
      routes.push_back({"", origin});
      continue;
    }
    if (scheme == "socks" || scheme == "socks5")
      scheme = "socks5h";
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
        scheme != "socks5h") {
      continue;
    }
    // GIO spells one SOCKS entry as socks5, socks4a and socks4 in a row; curl needs the first.
    if (scheme.starts_with("socks") && !routes.empty() &&
        routes.back().proxy.starts_with("socks") &&
        host_of(routes.back().proxy) == host_of(scheme + "://" + rest)) {
      continue;
    }
    auto checked = check_proxy_address(scheme + "://" + rest);
    if (checked)
      routes.push_back({std::move(*checked), origin});
  }
  return routes;
}

ProxyRouter::ProxyRouter(SystemLookup lookup, Limits limits, Now now)
    : lookup_(std::move(lookup)), limits_(limits), now_(std::move(now)) {
  last_ = this->now();
}

std::chrono::steady_clock::time_point ProxyRouter::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void ProxyRouter::advance_locked(std::chrono::steady_clock::time_point now) {
  if (now <= last_)
    return;
  if (open_ > 0)
    used_ += now - last_;
  last_ = now;
}

bool ProxyRouter::budget_spent_locked() const {
  return used_ >= limits_.script_budget;
}

std::vector<ProxyRoute> ProxyRouter::routes_for(const EnvProxyRule& env, std::string_view url,
                                                RouteWait wait) {
  const std::string host = host_of(url).value_or("");
  std::vector<ProxyRoute> routes;
  if (env.set()) {
    const auto& proxy = scheme_is(url, "http")    ? env.http_proxy
                        : scheme_is(url, "https") ? env.https_proxy
                                                  : std::nullopt;
    if (proxy && no_proxy_matches(env.no_proxy, bare_host(url))) {
      routes.push_back({"", "NO_PROXY"});
    } else {
      routes.push_back({proxy.value_or(""), "environment"});
    }
  } else {
    routes = system_routes(std::string(url), key_of(url), wait);
  }
  std::lock_guard lock(mutex_);
  log_once(host, routes);
  return routes;
}

std::vector<ProxyRoute> ProxyRouter::system_routes(const std::string& url, const std::string& key,
                                                   const RouteWait& wait) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto it = cache_.find(key); it != cache_.end())
      return it->second;
    if (failed_)
      return {{"", *failed_}};
    if (!asking_.contains(key))
      return ask(url, key, wait, lock);
    if (!wait_for_other(url, key, wait, lock))
      return {{"", "system settings, not awaited"}};
  }
}

namespace {

// Whether the request must stop waiting for the settings: it was abandoned, or its run is over
// (which then names the server the request was for).
bool must_stop(const RouteWait& wait, const std::string& url) {
  if (wait.abandon != nullptr && wait.abandon->load())
    return true;
  return wait.clock != nullptr && wait.clock->check(host_of(url).value_or("")).has_value();
}

}  // namespace

// Another request asks the settings for the same host; its answer is ours too. Charged on our own
// clock, as any wait of this request is. False when this request stops waiting.
bool ProxyRouter::wait_for_other(const std::string& url, const std::string& key,
                                 const RouteWait& wait, std::unique_lock<std::mutex>& lock) {
  RunClockScope charged(wait.clock);
  while (asking_.contains(key)) {
    answered_.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    const bool stop = must_stop(wait, url);
    lock.lock();
    if (stop)
      return false;
  }
  return true;
}

// What one look-up learnt while it waited.
struct ProxyRouter::Asking {
  std::chrono::steady_clock::time_point started;
  std::uint64_t generation = 0;
  bool told = false;         // the run was told it waits on the proxy settings
  bool out_of_time = false;  // the run's budget for the settings is spent
  bool not_awaited = false;  // the request stopped waiting (abandoned, or its run is over)
};

// Told once per run however many of its requests wait at once, and untold when the last is done.
// Under the router's lock, so that the two never reach the window in the wrong order.
void ProxyRouter::tell_locked(RunClock* clock, bool waiting) {
  if (waiting) {
    if (telling_[clock]++ == 0)
      clock->waiting_on(std::string(kProxySettingsWait));
    return;
  }
  if (--telling_[clock] == 0) {
    telling_.erase(clock);
    clock->waiting_on(std::nullopt);
  }
}

std::vector<ProxyRoute> ProxyRouter::ask(const std::string& url, const std::string& key,
                                         const RouteWait& wait,
                                         std::unique_lock<std::mutex>& lock) {
  Asking asking;
  advance_locked(now());
  asking.started = last_;
  asking.generation = generation_;
  asking_.insert(key);
  ++open_;
  lock.unlock();

  platform::SystemProxyAnswer answer;
  {
    RunClockScope charged(wait.clock);
    const platform::StopLookup stop = [&] {
      if (must_stop(wait, url)) {
        asking.not_awaited = true;
        return true;
      }
      std::lock_guard guard(mutex_);
      advance_locked(now());
      if (!asking.told && wait.clock != nullptr && last_ - asking.started >= limits_.tell_after) {
        asking.told = true;
        tell_locked(wait.clock, true);
      }
      asking.out_of_time = budget_spent_locked();
      return asking.out_of_time;
    };
    answer =
        lookup_ ? lookup_(url, stop) : platform::SystemProxyAnswer{{"direct://"}, "", "", false};
  }

  lock.lock();
  advance_locked(now());
  --open_;
  asking_.erase(key);
  answered_.notify_all();
  if (asking.told)
    tell_locked(wait.clock, false);
  if (!answer.stopped) {
    asking.out_of_time = false;
    asking.not_awaited = false;
  }
  // A new run that began meanwhile asks again: this answer decides nothing for it.
  if (asking.not_awaited || asking.generation != generation_)
    return {{"", "system settings, not awaited"}};
  auto routes = settle(answer, asking.out_of_time);
  cache_.emplace(key, routes);
  return routes;
}

std::vector<ProxyRoute> ProxyRouter::settle(const platform::SystemProxyAnswer& answer,
                                            bool out_of_time) {
  const std::string origin = answer.pac_url.empty() ? "system settings" : "PAC " + answer.pac_url;
  if (out_of_time || !answer.error.empty()) {
    const std::string reason =
        out_of_time
            ? "no answer within " + std::to_string(limits_.script_budget.count() / 1000) + " s"
            : answer.error;
    if (!failure_logged_) {
      KLOG_WARN("kestrel", "the system's proxy settings could not be used ({}); going direct",
                redact_userinfo(reason));
      failure_logged_ = true;
    }
    // A script that failed or ran out of time would do the same for the next host: every
    // request of this run goes direct at once.
    if (out_of_time || !answer.pac_url.empty())
      failed_ = origin + " failed";
    return {{"", origin + " failed"}};
  }
  auto routes = routes_from_system(answer);
  if (routes.empty())
    routes.push_back({"", origin});
  return routes;
}

void ProxyRouter::forget() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  logged_.clear();
  failed_.reset();
  failure_logged_ = false;
  ++generation_;
  used_ = std::chrono::nanoseconds(0);
  last_ = now();
}

void ProxyRouter::log_once(const std::string& host, const std::vector<ProxyRoute>& routes) {
  std::string line = describe(routes) + " (" + redact_userinfo(routes.front().origin) + ")";
  if (!logged_.insert(host + " " + line).second)
    return;
  KLOG_INFO("kestrel", "requests to {} go {}", host, line);
}

std::shared_ptr<ProxyRouter> system_proxy_router() {
  static const auto router = std::make_shared<ProxyRouter>(platform::system_proxy_for);
  return router;
}

}  // namespace kestrel
