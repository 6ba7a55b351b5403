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

ProxyRouter::ProxyRouter(SystemLookup lookup) : lookup_(std::move(lookup)) {}

std::vector<ProxyRoute> ProxyRouter::routes_for(const EnvProxyRule& env, std::string_view url) {
  std::vector<ProxyRoute> routes;
  const std::string host = host_of(url).value_or("");
  std::lock_guard lock(mutex_);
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
    routes = system_routes(std::string(url), key_of(url));
  }
  log_once(host, routes);
  return routes;
}

std::vector<ProxyRoute> ProxyRouter::system_routes(const std::string& url, const std::string& key) {
  if (auto it = cache_.find(key); it != cache_.end())
    return it->second;
  std::vector<ProxyRoute> routes;
  const auto answer = lookup_ ? lookup_(url) : platform::SystemProxyAnswer{};
  if (!answer.error.empty()) {
    if (!failure_logged_) {
      KLOG_WARN("kestrel", "the system's proxy settings could not be used ({}); going direct",
                redact_userinfo(answer.error));
      failure_logged_ = true;
    }
    routes.push_back({"", answer.pac_url.empty() ? "system settings failed"
                                                 : "PAC " + answer.pac_url + " failed"});
  } else {
    routes = routes_from_system(answer);
    if (routes.empty())
      routes.push_back({"", answer.pac_url.empty() ? "system settings" : "PAC " + answer.pac_url});
  }
  cache_.emplace(key, routes);
  return routes;
}

void ProxyRouter::forget() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  logged_.clear();
  failure_logged_ = false;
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
