// One hop of a request: where it goes and through which proxy, how curl's end of it ends the
// request (the final response, a failure the user can act on, or a redirect to follow), and the
// redirect rule (a 3xx with a Location is followed like a browser, at most 10 in a row, never to
// an address that is not http(s), and from https only to https when the request asks). Internal
// to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/curl_request.h"
#include "net/http_client.h"
#include "net/response_sink.h"

namespace kestrel::curl {

// Where one hop goes and through which proxy ("" for direct); `where` is the address without
// userinfo, as errors show it.
struct Hop {
  std::string url;
  std::string proxy;
  std::string where;
  std::string proxy_variable;  // the environment variable `proxy` came from; empty: none
};

// The proxy for this hop's own address: the request's chosen way for the first hop (the last
// one when there are fewer), the best way for a redirect's target.
std::string proxy_for_hop(const std::vector<ProxyRoute>& routes, int hop, std::size_t chosen);

// Aims the handle at the hop's address and proxy, with the sign-in the proxy may ask for.
void aim_hop(CURL* h, const Hop& hop, bool proxy_negotiate);

// A total limit covers every hop together: each hop gets what the ones before it left. Fails
// with kind timeout once nothing is left.
Result<void> limit_to_time_left(CURL* h, const HttpRequest& request,
                                std::chrono::steady_clock::time_point started,
                                const std::string& url);

// Whether curl's end of the hop is a redirect to follow rather than the end of the request.
bool hop_is_redirect(CURLcode code, const ResponseSink& t);

// The end of a request at a hop that is no redirect to follow: the final response, or the
// failure with its kind, the proxy (and the variable it came from) named when the proxy failed.
// A refused handshake names its cause (Error::tls_problem) where it is known; the issuer is
// named, as interception, only when the chain ends at an authority the trust store lacks.
Result<HttpResponse> hop_result(const EasyRequest& e, CURLcode code, ResponseSink& t,
                                const Hop& hop, const RefusedIssuer& refused);

// The proxy itself failed (unreachable, or refused the tunnel), so another way may still work;
// a 407 asks for a sign-in, which no other proxy will answer.
bool proxy_unusable(const Error& error);

// The next hop's address, or why the redirect cannot be followed (kind http: the server's doing).
Result<std::string> redirect_target(CURL* h, const HttpRequest& request, const Hop& hop,
                                    const HttpResponse& response, int hops_done);

// As browsers do: a 303 turns anything but HEAD into GET, a 301 or 302 turns a POST into GET.
void switch_method_for_redirect(CURL* h, const HttpRequest& request, long status);

}  // namespace kestrel::curl
