// The installer's only HTTP client. create_http_client() fixes its network identity (the
// User-Agent), the proxy taken from the environment and the timeouts; every feed, download,
// statistics and bug-report request goes through a client built by it. A client's settings are
// fixed once built, and it may be used from several threads at once.
//
// A client keeps the connections of finished requests open (HTTP keep-alive) and hands them to
// later requests for the same server through the same proxy, from any thread: a download's size
// probe, its parts and their retries then share connections instead of each making a new one
// with a new TLS handshake. Requests that run at the same time never share a connection, over
// HTTP/2 either: each gets a TCP connection of its own, which is what parts are for. New
// connections to a server resume its TLS session where they can. A connection whose request
// ended early (stopped by a handler, abandoned, cancelled, cut by a timeout, failed) is closed,
// never reused. Copies of a client share its connections; they close when the last copy goes.
//
// TLS is always verified against the system trust store (tests may substitute a CA bundle through
// Settings::ca_file); there is no way to turn verification off. No Accept-Encoding is sent and
// bodies are used as received. At most 10 redirects are followed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "core/run_clock.h"
#include "core/settings.h"
#include "net/proxy_routes.h"

namespace kestrel {

namespace curl {
class ConnectionPool;
}

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Kestrel/0.0.1";

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response after redirects, in the order received
  std::string url;      // the address that answered, after redirects
  std::string body;     // filled by HttpClient::send only

  // The last header of that name, compared case-insensitively; nothing when the response has
  // none, which is an answer rather than a failure.
  std::optional<std::string> header(std::string_view name) const;
};

// The wait a Retry-After header asks for, in seconds or as an HTTP date; nothing when absent or
// unreadable (an optional: a bad header only means no wait was asked for, never a failure).
std::optional<std::chrono::seconds> retry_after_of(const HttpResponse& response);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;         // the part's content (text or bytes)
  std::string filename;      // non-empty: sent as a file part with this file name
  std::string content_type;  // empty: curl's default for the part
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;
  std::string body;            // POST body, sent as is
  std::vector<FormPart> form;  // non-empty: POST multipart/form-data instead of body
  // Limits for this request only; unset means the client's connect timeout and no total limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // An https request may not be redirected to plain http: what it fetches must stay authenticated.
  bool https_only_redirects = false;
  // Which entry of HttpClient::routes_for(url) the first hop takes (the last one when there are
  // fewer); redirect hops take their own first entry.
  std::size_t proxy_route = 0;
  // The run the request belongs to, if any: its stall clock is charged from the first connect to
  // the last byte and told of every byte (headers too), and ends the request with kind timeout
  // naming the host once the run is over; once the run is cancelled, curl's progress callback
  // ends the request at once with kind cancelled. Requests of no run (statistics, bug reports)
  // have only the client's timeouts and their own limits.
  const RunContext* run = nullptr;
  // Set to true from another thread: the request ends at once as cancelled. Unset: the flag of
  // abandon_requests_on_this_thread_when, if any.
  const std::atomic<bool>* abandon = nullptr;
};

// Requests sent from the calling thread from now on end at once (kind cancelled) when `flag`
// becomes true: a task that posts reports can be told to stop waiting on a server that does not
// answer. The flag must outlive those requests; nullptr turns this off.
void abandon_requests_on_this_thread_when(const std::atomic<bool>* flag);

// Called once, when the final response's status and headers are in. Returning false ends the
// request there, before any body byte is handed on; stream() then succeeds with that response.
// (A short rest of known length, such as the byte of a one-byte range, is still read and
// dropped so that the connection stays usable.)
using HttpHeadHandler = std::function<bool(const HttpResponse&)>;
// Called with each piece of the body as it arrives. Returning false stops the transfer, and
// stream() fails with "transfer stopped by receiver".
using HttpBodyHandler = std::function<bool(std::string_view)>;

class HttpClient {
 public:
  struct Options {
    std::optional<std::string> http_proxy;   // proxy for http:// addresses
    std::optional<std::string> https_proxy;  // proxy for https:// addresses
    std::string no_proxy;                    // hosts exempt from those two (NO_PROXY)
    // The environment variable that held the proxy above ("HTTP_PROXY", "https_proxy"), so that
    // a proxy's refusal tells the user which one to fix; empty when neither is set.
    std::string proxy_variable;
    // Answer a proxy's Negotiate (Kerberos) when this user holds a ticket: only then is it worth
    // it, and safe to offer. The ticket is looked for at the first request through a proxy, not
    // before: Kerberos's configuration and credential cache cost memory a direct download spares.
    bool proxy_negotiate = false;
    // Decides when neither proxy is set; null: the process's router over the system settings.
    std::shared_ptr<ProxyRouter> router;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // Longest wait for the next piece of data on a connection; a steady slow transfer is fine.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    std::string ca_file;  // empty: system trust store
  };

  explicit HttpClient(Options options);

  const Options& options() const { return options_; }

  // The ways a request for `url` can go, best first, never empty (see ProxyRouter). A caller
  // that retries after a proxy failure steps through them with HttpRequest::proxy_route.
  std::vector<ProxyRoute> routes_for(std::string_view url, RouteWait wait = {}) const;

  // Sends the request and returns the whole response with its body. Any status is a response;
  // only transport failures (connection, TLS, timeout, protocol, too many redirects) and a
  // cancelled run or abandoned request are errors, whose text is curl's description (or says the
  // request was cancelled), whose kind says network, timeout, tls, proxy or cancelled, and whose
  // detail names the address (without userinfo) and, for a refused certificate, its issuer.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Sends the request and hands the body to `on_body` piece by piece instead of keeping it.
  // A proxy that cannot be reached or refuses the tunnel, before anything of the answer came,
  // hands the request to the next way of routes_for() from HttpRequest::proxy_route on, as a
  // PAC answer such as "PROXY a; PROXY b; DIRECT" asks; a 407 is a sign-in problem and does not.
  Result<HttpResponse> stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                              const HttpBodyHandler& on_body) const;

 private:
  Result<HttpResponse> stream_one_way(const HttpRequest& request, const HttpHeadHandler& on_head,
                                      const HttpBodyHandler& on_body) const;

  bool negotiate_with_proxies() const;

  Options options_;
  // Whether this user holds a Kerberos ticket, looked for once (shared by copies of the client).
  struct Ticket {
    std::once_flag looked;
    bool held = false;
  };
  std::shared_ptr<Ticket> ticket_ = std::make_shared<Ticket>();
  // The kept-alive connections and the TLS session cache (shared by copies of the client).
  std::shared_ptr<curl::ConnectionPool> pool_;
};

// The timeout that ends a run whose clock expired while waiting for `where` (an address, already
// without userinfo; may be empty): kind timeout, naming the host.
Error run_clock_error(const RunClock::Expiry& expiry, const RunClock::Limits& limits,
                      std::string_view where);

// Builds the client: the proxy from HTTP_PROXY, else http_proxy, else HTTPS_PROXY, else
// https_proxy (only one rule is installed, and an http one wins), logged as
// "use http proxy: ..." / "use https proxy: ..." with any password redacted, with the hosts
// no_proxy (else NO_PROXY, as curl reads them) exempts; when none of the four is set, the
// system's settings decide per host (system_proxy_router). Proxies may ask for Basic, Digest, NTLM
// and, when this user holds a Kerberos ticket, Negotiate, answered with the userinfo of the proxy's
// address or what the user typed (proxy_credentials.h); connect and read timeouts of `timeout`, or
// Settings::default_timeout when none is given; peers verified against Settings::ca_file when set.
// Fails when a proxy value is not a usable proxy address.
Result<std::shared_ptr<const HttpClient>> create_http_client(
    const Settings& settings, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace kestrel
