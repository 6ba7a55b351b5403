#include "net/proxy_credentials.h"

#include <openssl/crypto.h>

#include <map>
#include <mutex>

namespace kestrel {
namespace {

std::mutex mutex;
std::map<std::string, ProxyCredentials, std::less<>> by_proxy;

void wipe(ProxyCredentials& c) {
  OPENSSL_cleanse(c.password.data(), c.password.size());
  OPENSSL_cleanse(c.user.data(), c.user.size());
}

}  // namespace

void remember_proxy_credentials(std::string_view proxy, ProxyCredentials credentials) {
  std::lock_guard lock(mutex);
  auto it = by_proxy.find(proxy);
  if (it != by_proxy.end()) {
    wipe(it->second);
    it->second = std::move(credentials);
  } else {
    by_proxy.emplace(std::string(proxy), std::move(credentials));
  }
}

std::optional<ProxyCredentials> proxy_credentials_for(std::string_view proxy) {
  std::lock_guard lock(mutex);
  auto it = by_proxy.find(proxy);
  if (it == by_proxy.end())
    return std::nullopt;
  return it->second;
}

void forget_proxy_credentials() {
  std::lock_guard lock(mutex);
  for (auto& [proxy, c] : by_proxy)
    wipe(c);
  by_proxy.clear();
}

}  // namespace kestrel
