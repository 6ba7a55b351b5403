/*
 * Sends HTTP requests through curl, following redirects itself and moving to the next proxy route
 * when one fails. create_http_client turns the settings and the proxy variables into options; send
 * gathers a streamed body into a string; stream picks the route, and stream_one_way runs the hops
 * of one try, asking the hop functions how each one ended. One easy handle and one sink serve all
 * hops of a try, so what a hop leaves in them is cleared or set again before the next. The
 * connection pool outlives the single request and is shared by a client's requests.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/log.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "net/connection_pool.h"
#include "net/curl_request.h"
#include "net/hop.h"
#include "net/proxy.h"
#include "net/response_sink.h"
#include "net/transfer.h"
#include "net/url.h"
#include "system/kerberos.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts matter: std::tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A look-up of the proxy settings waits under the request's run clock and its abandon flag.
RouteWait route_wait(const HttpRequest& request) {
  return {request.run != nullptr ? &request.run->clock() : nullptr,
          request.abandon != nullptr ? request.abandon : curl::thread_abandon_flag()};
}

}  // namespace

// The short text names only the host, or "the server" when the expiry carries none; the address
// goes into the detail alone, and only when `where` is not empty.
Error run_clock_error(const RunClock::Expiry& expiry, const RunClock::Limits& limits,
                      std::string_view where) {
  const std::string host = expiry.host.empty() ? std::string("the server") : expiry.host;
  std::string text;
  if (expiry.too_slow) {
    text = "download too slow: less than " + std::to_string(limits.low_speed_limit) +
           " bytes/s received from " + host + " over " + std::to_string(expiry.waited.count()) +
           " milliseconds";
  } else {
    text = "operation timed out: no data received from " + host + " for " +
           std::to_string(expiry.waited.count()) + " milliseconds";
  }
  Error e(text, ErrorKind::timeout, where.empty() ? text : text + ": " + std::string(where));
  if (!expiry.host.empty())
    e.host = expiry.host;
  return e;
}

// Searches from the back, so of a header sent twice the last value wins. An absent header gives
// nullopt, a header without a value an empty string.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->first, name))
      return it->second;
  }
  return std::nullopt;
}

// Reads both forms of Retry-After, a number of seconds or an HTTP date. Nothing comes back for an
// absent, empty or unreadable value.
std::optional<std::chrono::seconds> retry_after_of(const HttpResponse& response) {
  const auto value = response.header("Retry-After");
  if (!value || value->empty())
    return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits fit even a 32-bit long, so std::stol cannot throw below; a longer value such as
    // 10000000000 becomes 999999999 seconds.
    if (value->size() > 9)
      return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(*value));
  }
  const time_t when = curl_getdate(value->c_str(), nullptr);
  if (when < 0)
    return std::nullopt;
  const time_t now = std::time(nullptr);
  // A date already past means no wait rather than a negative one.
  return std::chrono::seconds(when > now ? when - now : 0);
}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  curl::global_init();
  pool_ = curl::ConnectionPool::create();
}

std::vector<ProxyRoute> HttpClient::routes_for(std::string_view url, RouteWait wait) const {
  EnvProxyRule env{options_.http_proxy, options_.https_proxy, options_.no_proxy};
  return (options_.router ? options_.router : system_proxy_router())->routes_for(env, url, wait);
}

// The ticket is looked for once and the answer kept, so a ticket obtained later goes unnoticed by
// whoever shares this state. call_once makes concurrent requests wait for the first look-up.
bool HttpClient::negotiate_with_proxies() const {
  if (!options_.proxy_negotiate)
    return false;
  std::call_once(ticket_->looked, [this] { ticket_->held = platform::has_kerberos_ticket(); });
  return ticket_->held;
}

// The pieces cannot mix two tries: stream goes to another route only while no piece has been
// handed over. On failure the partial body is dropped with the error.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  HttpHeadHandler no_head;
  HttpBodyHandler keep = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  HttpResponse response = KESTREL_TRY(stream(request, no_head, keep));
  response.body = std::move(body);
  return response;
}

namespace {

// Another way may still work when this one failed at a proxy that is not asking for a sign-in,
// before anything of the answer came, and there is a way left to try.
bool next_way_may_work(const Result<HttpResponse>& result, bool answered, std::size_t way,
                       std::size_t ways) {
  // With three ways, a failure at way 0 or 1 may go on, at way 2 it is final.
  return !result && !answered && way + 1 < ways && curl::proxy_unusable(result.error());
}

}  // namespace

// Each try starts again at the request's first address with a new easy handle, and its total time
// limit is counted anew. The copy of the request exists so that proxy_route can advance from the
// caller's value.
Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpHeadHandler& on_head,
                                        const HttpBodyHandler& on_body) const {
  const std::size_t ways = routes_for(request.url, route_wait(request)).size();
  HttpRequest attempt = request;
  for (;; ++attempt.proxy_route) {
    bool answered = false;
    HttpHeadHandler head = [&](const HttpResponse& response) {
      // Set before the caller's handler runs: once the caller has seen a head or a piece, a second
      // try would deliver the answer twice.
      answered = true;
      return on_head ? on_head(response) : true;
    };
    HttpBodyHandler body = [&](std::string_view piece) {
      answered = true;
      return on_body(piece);
    };
    auto result = stream_one_way(attempt, head, body);
    if (!next_way_may_work(result, answered, attempt.proxy_route, ways))
      return result;
    KLOG_INFO("kestrel", "{}; trying the next way for {}", result.error().detail,
              host_of(request.url).value_or(std::string()));
  }
}

namespace {

// The first hop takes a handle from the pool that last talked to its server, if one is idle;
// every hop's server is noted on it, for the requests that come after.
Result<void> lend_connections(curl::ConnectionPool& pool, curl::EasyRequest& easy,
                              const curl::Hop& hop) {
  std::string key = curl::connection_key(hop.url, hop.proxy);
  // Empty only on the first hop; a redirect stays on the handle already lent and just adds its own
  // key.
  if (!easy.lease) {
    easy.lease = pool.lend(key);
    if (!easy.lease)
      return fail("could not create an HTTP request handle");
  }
  easy.lease.note(std::move(key));
  return {};
}

}  // namespace

Result<HttpResponse> HttpClient::stream_one_way(const HttpRequest& request,
                                                const HttpHeadHandler& on_head,
                                                const HttpBodyHandler& on_body) const {
  using namespace curl;
  EasyRequest easy;
  ResponseSink sink;
  sink.easy = easy.handle();
  sink.on_head = &on_head;
  sink.on_body = &on_body;
  sink.run = request.run;
  sink.abandon = request.abandon != nullptr ? request.abandon : thread_abandon_flag();
  sink.head_request = request.method == "HEAD";
  RunClockScope charged(request.run != nullptr ? &request.run->clock() : nullptr);
  KESTREL_TRY(set_up_request(easy, request, options_, pool_->share()));
  attach_sink(easy.handle(), sink);
  RefusedIssuer issuer;
  TransferClock clock(request.run, options_.read_timeout);

  // Taken once, before the loop, so proxy look-ups and earlier hops count against total_timeout:
  // of 30000 ms, a hop that starts after 12000 gets 18000.
  const auto started = Clock::now();
  Hop hop;
  hop.url = request.url;
  for (int hops_done = 0;; ++hops_done) {
    hop.proxy =
        proxy_for_hop(routes_for(hop.url, route_wait(request)), hops_done, request.proxy_route);
    hop.where = redact_userinfo(hop.url);
    // With a proxy variable set every proxy comes from it; otherwise from the system's settings.
    hop.proxy_variable = hop.proxy.empty() ? std::string() : options_.proxy_variable;
    KESTREL_TRY(lend_connections(*pool_, easy, hop));
    // Only for plain http does the proxy's own 407 arrive as the response itself; for https it
    // answers the CONNECT, and the failure comes through curl's code.
    sink.through_proxy = !hop.proxy.empty() && !scheme_is(hop.url, "https");
    // The order of the test spares a direct hop the ticket look-up.
    aim_hop(easy.handle(), hop, !hop.proxy.empty() && negotiate_with_proxies());
    KESTREL_TRY(limit_to_time_left(easy.handle(), request, started, hop.url));
    // failure_text prefers this buffer to the code's text, so an earlier hop's words must not
    // remain in it.
    easy.errbuf[0] = 0;

    const HopEnd end =
        KESTREL_TRY(run_hop(easy, sink, clock, host_of(hop.url).value_or(std::string())));
    // A caller that had its head already does not learn of a cut while its small rest was read.
    if (clock.cut() != TransferClock::Cut::none && !sink.stopped_by_head)
      return fail(clock.failure(hop.url, hop.where));
    if (!hop_is_redirect(end.code, sink)) {
      // A hop that did not end clean, or that returned an error above, never reaches keep().
      if (end.clean)
        easy.lease.keep();
      return hop_result(easy, end.code, sink, hop, issuer);
    }

    // hop.url must still be the old address here, for the check against leaving https. hops_done
    // is 0 at the first answer, so ten redirects are followed and the eleventh is refused.
    auto next = KESTREL_TRY(redirect_target(easy.handle(), request, hop, sink.response, hops_done));
    // The method was set before the loop, so a switch to GET holds for the later hops too.
    switch_method_for_redirect(easy.handle(), request, sink.response.status);
    hop.url = std::move(next);
    sink.start_next_hop();
  }
}

namespace {

// Empty values count as unset, as they do for curl and most tools. `found` names the variable.
std::optional<std::string> proxy_from_env(const char* upper, const char* lower,
                                          std::string* found = nullptr) {
  // The first argument has precedence, whatever its case. A value that is not valid UTF-8 is
  // passed over like an empty one, and `found` stays untouched when neither serves.
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value && is_valid_utf8(value)) {
      if (found != nullptr)
        *found = name;
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> create_http_client(
    const Settings& settings, std::optional<std::chrono::milliseconds> timeout) {
  HttpClient::Options options;
  std::string http_variable;
  std::string https_variable;
  auto http_proxy = proxy_from_env("HTTP_PROXY", "http_proxy", &http_variable);
  auto https_proxy = proxy_from_env("HTTPS_PROXY", "https_proxy", &https_variable);
  // A value that is no proxy address names its variable, as a refusing proxy does.
  auto checked = [](const std::string& value, const std::string& variable) {
    auto address = check_proxy_address(value);
    if (!address)
      address.error().proxy_variable = variable;
    return address;
  };
  // Only one variable is taken: with HTTP_PROXY set, HTTPS_PROXY is neither checked nor used.
  // proxy_variable holds a single name, which stream_one_way gives to every proxied hop.
  if (http_proxy) {
    KLOG_INFO("kestrel", "use http proxy: {}", redact_proxy(*http_proxy));
    options.http_proxy = KESTREL_TRY(checked(*http_proxy, http_variable));
    options.proxy_variable = http_variable;
  } else if (https_proxy) {
    KLOG_INFO("kestrel", "use https proxy: {}", redact_proxy(*https_proxy));
    options.https_proxy = KESTREL_TRY(checked(*https_proxy, https_variable));
    options.proxy_variable = https_variable;
  }
  options.proxy_negotiate = true;
  // Here the lower-case name is asked first, the reverse of the two look-ups above.
  if (auto no_proxy = proxy_from_env("no_proxy", "NO_PROXY"))
    options.no_proxy = std::move(*no_proxy);
  // One value serves as both connect and read timeout; a limit on the whole request comes from its
  // own total_timeout.
  const auto t = timeout.value_or(settings.default_timeout);
  options.connect_timeout = t;
  options.read_timeout = t;
  options.ca_file = settings.ca_file;
  // An empty path skips the check; a missing file fails here, before any request is made.
  if (!options.ca_file.empty() && !std::filesystem::exists(options.ca_file)) {
    return fail("CA file " + options.ca_file + " does not exist");
  }
  curl::global_init();
  return std::make_shared<const HttpClient>(std::move(options));
}

}  // namespace kestrel
