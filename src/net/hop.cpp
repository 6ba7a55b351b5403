#include "net/hop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "net/proxy.h"
#include "net/proxy_credentials.h"
#include "net/url.h"

namespace kestrel::curl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;

ErrorKind kind_of(CURLcode code, bool through_proxy) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ErrorKind::proxy;
    case CURLE_COULDNT_CONNECT:
      return through_proxy ? ErrorKind::proxy : ErrorKind::network;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::tls;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return ErrorKind::internal;
    default:
      return ErrorKind::network;
  }
}

std::unexpected<Error> fail_at(std::string text, ErrorKind kind, std::string detail,
                               std::optional<std::string> host) {
  Error e(std::move(text), kind, std::move(detail));
  e.host = std::move(host);
  return std::unexpected<Error>(std::move(e));
}

// Names the proxy (host and port, never its credentials) so the user knows which one to check,
// and the variable it came from, which is where a password goes.
std::string proxy_failure_text(const Hop& hop, std::optional<int> status,
                               const std::string& cause) {
  const std::string name = host_of(hop.proxy).value_or("(unnamed)");
  const std::string from = hop.proxy_variable.empty() ? "" : ", set in " + hop.proxy_variable;
  if (status == 407)
    return "the proxy " + name + " asks for a user name and password (HTTP 407" + from + ")";
  if (status) {
    return "the proxy " + name + " refused the request (HTTP " + std::to_string(*status) + from +
           ")";
  }
  return "could not use the proxy " + name + from + ": " + cause;
}

// The proxy's refusal with the variable that named it, for the user's next step.
Error naming_proxy_variable(Error e, const Hop& hop) {
  if (e.kind == ErrorKind::proxy && !hop.proxy_variable.empty())
    e.proxy_variable = hop.proxy_variable;
  return e;
}

// A sign-in the user typed for this proxy, unless the proxy's address carries its own; curl
// keeps copies, and ours is wiped at once.
void apply_typed_sign_in(CURL* h, const std::string& proxy) {
  std::optional<ProxyCredentials> typed;
  if (!proxy.empty() && !find_userinfo(proxy))
    typed = proxy_credentials_for(host_of(proxy).value_or(""));
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, typed ? typed->user.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, typed ? typed->password.c_str() : nullptr);
  if (typed)
    OPENSSL_cleanse(typed->password.data(), typed->password.size());
}

}  // namespace

std::string proxy_for_hop(const std::vector<ProxyRoute>& routes, int hop, std::size_t chosen) {
  return routes[hop == 0 ? std::min(chosen, routes.size() - 1) : 0].proxy;
}

void aim_hop(CURL* h, const Hop& hop, bool proxy_negotiate) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // The empty string keeps curl from picking up proxy variables by itself, so a rule never leaks
  // to the other scheme.
  curl_easy_setopt(h, CURLOPT_PROXY, hop.proxy.c_str());
  // Our rules decided already; curl must not apply NO_PROXY a second time.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(
      h, CURLOPT_PROXYAUTH,
      static_cast<long>(proxy_negotiate ? CURLAUTH_ANY : CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
  apply_typed_sign_in(h, hop.proxy);
}

Result<void> limit_to_time_left(CURL* h, const HttpRequest& request, Clock::time_point started,
                                const std::string& url) {
  if (!request.total_timeout)
    return {};
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const auto left = *request.total_timeout - spent;
  if (left.count() <= 0) {
    std::string text = "operation timed out after " +
                       std::to_string(request.total_timeout->count()) + " milliseconds";
    return fail_at(text, ErrorKind::timeout, text + ": " + redact_userinfo(url), host_of(url));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  return {};
}

namespace {

// Through a proxy, an https request that never got a tunnel, or an http request that never got a
// status (a working proxy answers 502 for a server it cannot reach), failed at the proxy itself.
bool failed_at_proxy(CURL* h, const Hop& hop, const ResponseSink& t) {
  long tunnel = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  return !hop.proxy.empty() && (scheme_is(hop.url, "https") ? tunnel == 0 : t.response.status == 0);
}

// The status a proxy refused the tunnel with, if it did.
std::optional<int> refused_tunnel(CURL* h, const Hop& hop) {
  long connect_code = 0;
  if (!hop.proxy.empty() &&
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
      connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return static_cast<int>(connect_code);
  }
  return std::nullopt;
}

// curl's failure of a hop as the user needs it: its kind, the proxy named when the proxy failed,
// the refused certificate's issuer.
Error transfer_failure(const EasyRequest& e, CURLcode code, const ResponseSink& t, const Hop& hop,
                       const std::string& issuer) {
  std::string text = e.failure_text(code);
  ErrorKind kind = kind_of(code, !hop.proxy.empty());
  if (code == CURLE_OUT_OF_MEMORY && t.response.status != 0) {
    // What curl calls out of memory after a status line is an answer too large to take in
    // (a header of hundreds of kilobytes): the server's fault.
    text = "the server's answer is too large to read (" + text + ")";
    kind = ErrorKind::http;
  }
  if (failed_at_proxy(e.handle(), hop, t) &&
      (kind == ErrorKind::network || kind == ErrorKind::tls)) {
    text = "the proxy failed before reaching the server (" + text + ")";
    kind = ErrorKind::proxy;
  }
  std::string detail = text + ": " + hop.where;
  const std::optional<int> status = refused_tunnel(e.handle(), hop);
  if (status) {
    kind = ErrorKind::proxy;
    detail = "proxy answered " + std::to_string(*status) + ": " + hop.where;
  }
  if (kind == ErrorKind::proxy)
    text = proxy_failure_text(hop, status, text);
  const bool refused_certificate = kind == ErrorKind::tls && !issuer.empty();
  if (refused_certificate) {
    detail +=
        " (certificate of " + host_of(hop.url).value_or("?") + " refused, issuer: " + issuer + ")";
  }
  // A proxy failure names the proxy (the address it was asked for is in the detail); the
  // proxy's password never leaves this function.
  Error failed = fail_at(std::move(text), kind, std::move(detail),
                         kind == ErrorKind::proxy ? host_of(hop.proxy) : host_of(hop.url))
                     .error();
  failed.status = status;
  if (refused_certificate)
    failed.issuer = issuer;
  return naming_proxy_variable(std::move(failed), hop);
}

}  // namespace

bool hop_is_redirect(CURLcode code, const ResponseSink& t) {
  return !t.stopped_by_head && !t.stopped_by_body && code == CURLE_OK && !t.final_head &&
         !(t.through_proxy && t.response.status == 407);
}

Result<HttpResponse> hop_result(const EasyRequest& e, CURLcode code, ResponseSink& t,
                                const Hop& hop, const std::string& issuer) {
  if (t.stopped_by_head)
    return std::move(t.response);
  if (t.stopped_by_body)
    return fail("transfer stopped by receiver");
  if (code != CURLE_OK)
    return fail(transfer_failure(e, code, t, hop, issuer));
  if (t.final_head)
    return std::move(t.response);
  auto failed = fail_at(proxy_failure_text(hop, 407, ""), ErrorKind::proxy,
                        "proxy answered 407: " + hop.where, host_of(hop.proxy));
  failed.error().status = 407;
  return fail(naming_proxy_variable(std::move(failed.error()), hop));
}

Result<std::string> redirect_target(CURL* h, const HttpRequest& request, const Hop& hop,
                                    const HttpResponse& response, int hops_done) {
  auto bad_redirect = [&](const std::string& text) {
    auto failed = fail_at(text, ErrorKind::http, text, host_of(hop.url));
    failed.error().status = static_cast<int>(response.status);
    return failed;
  };
  auto unusable = [&] {
    return bad_redirect("redirect from " + hop.where + " to an unusable address: " +
                        redact_userinfo(response.header("Location").value_or("")));
  };
  char* next = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
  if (!next)
    return unusable();
  if (hops_done == kMaxRedirects) {
    return bad_redirect("Maximum (" + std::to_string(kMaxRedirects) +
                        ") redirects followed, the last from " + hop.where);
  }
  std::string target = next;
  // curl joins a Location without checking it ("http://[::1" comes back as is); followed, it would
  // fail as a network error, be retried, and be put to the system's proxy settings.
  if (!Url::parse(target))
    return unusable();
  if (!scheme_is(target, "http") && !scheme_is(target, "https")) {
    return bad_redirect("redirect from " + hop.where +
                        " to an address that is not http or https: " + redact_userinfo(target));
  }
  if (request.https_only_redirects && scheme_is(hop.url, "https") && !scheme_is(target, "https")) {
    return bad_redirect("redirect from " + hop.where +
                        " to an address that is not https: " + redact_userinfo(target));
  }
  return target;
}

void switch_method_for_redirect(CURL* h, const HttpRequest& request, long status) {
  if ((status == 303 && request.method != "HEAD") ||
      ((status == 301 || status == 302) && (request.method == "POST" || !request.form.empty()))) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

bool proxy_unusable(const Error& error) {
  return error.kind == ErrorKind::proxy && error.status != 407;
}

}  // namespace kestrel::curl
