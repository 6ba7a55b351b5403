#include "net/hop.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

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
// A kept-alive connection that curl reused had its tunnel before: curl notes no connect time
// for it, only the start of the request on it.
bool failed_at_proxy(CURL* h, const Hop& hop, const ResponseSink& t) {
  if (hop.proxy.empty())
    return false;
  if (!scheme_is(hop.url, "https"))
    return t.response.status == 0;
  long tunnel = 0;
  curl_off_t connected = 0;
  curl_off_t sending = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sending);
  const bool reused = connected == 0 && sending > 0;
  return tunnel == 0 && !reused;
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

// What OpenSSL's verification error says about the certificate; nothing for a cause the user
// cannot act on in its own words.
std::optional<TlsProblem> certificate_problem(int verify_error) {
  switch (verify_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return TlsProblem::untrusted;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return TlsProblem::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
      return TlsProblem::not_yet_valid;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return TlsProblem::weak_key;
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return TlsProblem::weak_hash;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsProblem::wrong_host;
    default:
      return std::nullopt;
  }
}

// The OpenSSL reason in curl's words for a failed handshake ("OpenSSL/3.0: error:0A00042E:SSL
// routines::tlsv1 alert protocol version"): its packed code is what identifies it.
bool refused_protocol_version(const std::string& curl_text) {
  const auto at = curl_text.find("error:");
  if (at == std::string::npos || curl_text.size() < at + 14)
    return false;
  unsigned long packed = 0;
  const char* first = curl_text.data() + at + 6;
  const auto [end, ec] = std::from_chars(first, first + 8, packed, 16);
  if (ec != std::errc() || end != first + 8 || ERR_GET_LIB(packed) != ERR_LIB_SSL)
    return false;
  switch (ERR_GET_REASON(packed)) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
      return true;
    default:
      return false;
  }
}

// Why the handshake failed, where that is known. Curl checks the server's name itself, after
// OpenSSL accepted the chain: a refused peer with no certificate refused was another name's.
std::optional<TlsProblem> tls_problem_of(CURLcode code, const RefusedIssuer& refused,
                                         const std::string& curl_text) {
  if (refused.error() != 0)
    return certificate_problem(refused.error());
  if (code == CURLE_PEER_FAILED_VERIFICATION)
    return TlsProblem::wrong_host;
  if (code == CURLE_SSL_CONNECT_ERROR && refused_protocol_version(curl_text))
    return TlsProblem::old_protocol;
  return std::nullopt;
}

// The user's words for a refused handshake; the issuer's name stays with interception.
std::string tls_problem_text(TlsProblem problem, const std::string& host) {
  switch (problem) {
    case TlsProblem::untrusted:
      return "the certificate of " + host + " is issued by an authority this system does not trust";
    case TlsProblem::expired:
      return "the certificate of " + host + " has expired";
    case TlsProblem::not_yet_valid:
      return "the certificate of " + host + " is not valid yet";
    case TlsProblem::weak_key:
      return "the certificate of " + host + " has a key too short to be trusted";
    case TlsProblem::weak_hash:
      return "the certificate of " + host + " is signed with a hash too weak to be trusted";
    case TlsProblem::wrong_host:
      return "the certificate that answered for " + host + " was made for another server name";
    case TlsProblem::old_protocol:
      return host + " offers only a TLS version older than 1.2";
  }
  return "the secure connection to " + host + " failed";
}

// curl's failure of a hop as the user needs it: its kind, the proxy named when the proxy failed,
// the cause of a refused handshake, and the issuer when the chain ends at an unknown authority.
Error transfer_failure(const EasyRequest& e, CURLcode code, const ResponseSink& t, const Hop& hop,
                       const RefusedIssuer& refused) {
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
  const std::optional<TlsProblem> problem =
      kind == ErrorKind::tls ? tls_problem_of(code, refused, text) : std::nullopt;
  const std::string host = host_of(hop.url).value_or("?");
  const bool refused_certificate = problem == TlsProblem::untrusted && !refused.name().empty();
  if (refused_certificate) {
    detail += " (certificate of " + host + " refused, issuer: " + refused.name() + ")";
  } else if (problem) {
    // The cause in words first; OpenSSL's own stays in the detail for support.
    text = tls_problem_text(*problem, host);
    detail = text + " (" + detail + ")";
  }
  // A proxy failure names the proxy (the address it was asked for is in the detail); the
  // proxy's password never leaves this function.
  Error failed = fail_at(std::move(text), kind, std::move(detail),
                         kind == ErrorKind::proxy ? host_of(hop.proxy) : host_of(hop.url))
                     .error();
  failed.status = status;
  failed.tls_problem = problem;
  if (refused_certificate)
    failed.issuer = refused.name();
  return naming_proxy_variable(std::move(failed), hop);
}

}  // namespace

bool hop_is_redirect(CURLcode code, const ResponseSink& t) {
  return !t.stopped_by_head && !t.stopped_by_body && code == CURLE_OK && !t.final_head &&
         !(t.through_proxy && t.response.status == 407);
}

Result<HttpResponse> hop_result(const EasyRequest& e, CURLcode code, ResponseSink& t,
                                const Hop& hop, const RefusedIssuer& refused) {
  if (t.stopped_by_head)
    return std::move(t.response);
  if (t.stopped_by_body)
    return fail("transfer stopped by receiver");
  if (code != CURLE_OK)
    return fail(transfer_failure(e, code, t, hop, refused));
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
