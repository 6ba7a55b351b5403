// Proxy sign-ins the user typed during this run (the page asks when a proxy answers 407). They
// live in this process's memory only: never written to a log, a record, a statistic or a report,
// and wiped when replaced or forgotten. A proxy address that carries its own userinfo wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// `proxy` is the proxy as errors name it: "host:port" (host_of of its address).
void remember_proxy_credentials(std::string_view proxy, ProxyCredentials credentials);
// Nothing when the user typed none for that proxy: the request then goes without a sign-in.
std::optional<ProxyCredentials> proxy_credentials_for(std::string_view proxy);
void forget_proxy_credentials();

}  // namespace kestrel
