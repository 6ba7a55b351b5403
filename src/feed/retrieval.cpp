#include "feed/retrieval.h"

#include "core/log.h"
#include "feed/signature.h"
#include "feed/text.h"
#include "net/attempts.h"
#include "net/url.h"

namespace kestrel {

Result<FeedResponse> get_url_response(const HttpClient& client, std::string_view url,
                                      const RunContext& run) {
  auto attempt = [&](int n) -> Result<FeedResponse> {
    std::optional<HttpResponse> head;
    std::string body;
    bool too_large = false;
    HttpRequest request;
    request.url = wire_address(url);
    request.https_only_redirects = true;
    request.run = &run;
    auto result = client.stream(
        request,
        [&](const HttpResponse& h) {
          head = h;
          return true;
        },
        [&](std::string_view piece) {
          if (body.size() + piece.size() > kMaxFeedBytes) {
            too_large = true;
            return false;
          }
          body.append(piece);
          return true;
        });
    if (result) {
      result->body = std::move(body);
      return FeedResponse{std::move(*result), std::nullopt};
    }
    if (head) {
      // The server answered; what failed was reading its body, which is not retried.
      head->body = std::move(body);
      const std::string larger =
          "feed document is larger than " + std::to_string(kMaxFeedBytes) + " bytes";
      Error error = too_large ? Error(larger, ErrorKind::feed, larger + ": " + redact_userinfo(url))
                              : result.error();
      return FeedResponse{std::move(*head), std::move(error)};
    }
    KLOG_INFO("kestrel::parser", "{} / 2, get {} error {}", n, redact_userinfo(url),
              redact_userinfo(result.error().text()));
    return std::unexpected(std::move(result.error()));
  };
  AttemptPolicy policy;
  policy.max_attempts = 2;
  policy.run = &run;
  policy.host = host_of(url).value_or("");
  // The second request goes right after the first, whatever failed: a feed is small.
  policy.decide = [](const Error&, std::span<const Error>) { return RetryDecision::retry; };
  return run_attempts<FeedResponse>(policy, attempt);
}

std::string fallback_feed_url(std::string_view feed_host, std::string_view business,
                              std::string_view product, std::string_view brand) {
  // "https:///config/..." would be read with "config" as its host.
  if (feed_host.empty())
    return {};
  return "https://" + std::string(feed_host) + "/config/mac/" + std::string(business) + "/" +
         std::string(product) + "/" + std::string(brand) + "/latest-mac.yml";
}

namespace {

// The signature file of the feed at `url`, as text; nullopt when the server has none (any status
// but 2xx, or no answer).
std::optional<std::string> fetch_signature(const HttpClient& client, std::string_view url,
                                           const RunContext& run) {
  HttpRequest request;
  request.run = &run;
  request.url = wire_address(std::string(url) + std::string(kSignatureSuffix));
  request.https_only_redirects = true;
  std::string body;
  auto result = client.stream(
      request, [](const HttpResponse& h) { return h.status >= 200 && h.status < 300; },
      [&](std::string_view piece) {
        if (body.size() + piece.size() > kMaxSignatureFileBytes) {
          // Kept too long on purpose: the parser then names the size as what is wrong.
          body.append(piece.substr(0, kMaxSignatureFileBytes + 1 - body.size()));
          return false;
        }
        body.append(piece);
        return true;
      });
  if (!result && body.size() <= kMaxSignatureFileBytes)
    return std::nullopt;
  if (result && (result->status < 200 || result->status >= 300))
    return std::nullopt;
  return body;
}

// One address: a response, and with keys its signature verified on the bytes as served. A feed
// whose signature fails counts as not obtained. The error says why the address gave no feed: the
// first transport failure or the signature failure.
Result<FeedResponse> obtain(const HttpClient& client, std::string_view url,
                            std::span<const FeedKey> keys, const RunContext& run) {
  auto response = get_url_response(client, url, run);
  if (!response || keys.empty() || response->body_error)
    return response;
  const auto signature = fetch_signature(client, url, run);
  // A signature that never came because the run is over is a timeout (or a cancel), not a bad
  // feed.
  if (auto over = run_over(&run))
    return std::unexpected(std::move(*over));
  KESTREL_TRY(check_feed_signature(response->response.body, signature, keys, redact_userinfo(url)));
  return response;
}

// A status other than 2xx: whatever page came with it is not a feed, and the status is what the
// user and the support staff need to see.
Error status_failure(std::string_view url, long status) {
  const std::string where = redact_userinfo(url);
  KLOG_INFO("kestrel::parser", "feed {} answered HTTP status {}", where, status);
  Error e("get yml info failure", ErrorKind::http,
          "HTTP status " + std::to_string(status) + ": " + where);
  e.host = host_of(url);
  e.status = status;
  return e;
}

// Why a 2xx answer is plainly not a feed, in words the user and support can act on; nothing when
// it may be one.
std::optional<std::string> not_a_feed(const HttpResponse& response) {
  std::string_view body = response.body;
  if (body.empty())
    return "the feed address answered with an empty document";
  if (body.starts_with("\x1f\x8b"))
    return "the feed address answered with compressed (gzip) data instead of text";
  std::string_view start = body;
  if (start.starts_with("\xEF\xBB\xBF"))
    start.remove_prefix(3);
  while (!start.empty() && (start.front() == ' ' || start.front() == '\t' ||
                            start.front() == '\r' || start.front() == '\n'))
    start.remove_prefix(1);
  const std::string type = response.header("Content-Type").value_or("");
  if (start.starts_with("<") || type.starts_with("text/html")) {
    return "the feed address answered with a web page (a sign-in page of the network or a filter "
           "may be in the way)";
  }
  return std::nullopt;
}

// No address gave a feed. A run whose clock ran out ends as that timeout, naming the host it
// waited for; otherwise the first address's cause, under the message callers know.
std::unexpected<Error> no_feed(const std::optional<Error>& primary_cause, const RunContext& run) {
  if (auto over = run_over(&run))
    return std::unexpected(over->with_message("get yml info failure"));
  if (!primary_cause)
    return fail("get yml info failure");
  if (primary_cause->kind == ErrorKind::signature)
    return std::unexpected(*primary_cause);
  // The kind, the cause and its context come along.
  Error e = primary_cause->with_message("get yml info failure");
  if (e.detail.empty())
    e.detail = redact_userinfo(primary_cause->text());
  return std::unexpected(std::move(e));
}

// A 2xx answer whose body is plainly something else than a feed.
Result<void> check_is_feed(const HttpResponse& response, std::string_view answered) {
  auto wrong = not_a_feed(response);
  if (!wrong)
    return {};
  const std::string where = redact_userinfo(answered);
  KLOG_INFO("kestrel::parser", "feed {}: {}", where, *wrong);
  Error e("get yml info failure", ErrorKind::http, *wrong + ": " + where);
  e.host = host_of(answered);
  e.status = response.status;
  return std::unexpected(std::move(e));
}

}  // namespace

Result<Config> parse_yml(const HttpClient& client, std::string_view feed_url,
                         const std::string& fallback_url, const Settings& settings,
                         const RunContext& run) {
  KLOG_INFO("kestrel::parser", "start get feed info from {}", redact_userinfo(feed_url));
  const auto keys = KESTREL_TRY(configured_feed_keys(settings));
  // When no address gives a feed, the first address's cause is reported: the fallback is a
  // second chance, and its failure would hide why the configured address did not work.
  std::optional<Error> primary_cause;
  std::string_view answered = feed_url;
  auto response = obtain(client, feed_url, keys, run);
  if (!response) {
    primary_cause = response.error();
    // Once the run's clock is out, no other address is asked.
    if (!fallback_url.empty() && !run_over(&run)) {
      KLOG_INFO("kestrel::parser", "try to use {}", redact_userinfo(fallback_url));
      response = obtain(client, fallback_url, keys, run);
      answered = fallback_url;
    }
  }
  if (!response)
    return no_feed(primary_cause, run);
  const long status = response->response.status;
  if (status < 200 || status >= 300) {
    Error refused = status_failure(answered, status);
    if (answered == feed_url || !primary_cause)
      return std::unexpected(std::move(refused));
    return no_feed(primary_cause, run);
  }
  if (response->body_error)
    return std::unexpected(*response->body_error);
  KESTREL_TRY(check_is_feed(response->response, answered));
  const std::string text =
      decode_body(response->response.body, response->response.header("Content-Type").value_or(""));
  auto config = KESTREL_TRY(complete_fetched_config(text, feed_url, fallback_url, !keys.empty()));
  CONFIG_MAP().put(std::string(feed_url), config);
  return config;
}

std::optional<Config> ConfigMap::get(std::string_view feed_url) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(feed_url);
  if (it == map_.end())
    return std::nullopt;
  return it->second;
}

void ConfigMap::put(const std::string& feed_url, const Config& config) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(feed_url, config);
}

void ConfigMap::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

ConfigMap& CONFIG_MAP() {
  static ConfigMap map;
  return map;
}

std::optional<Config> get_config_from_map(std::string_view feed_url) {
  return CONFIG_MAP().get(feed_url);
}

Result<Component> get_alternate_component(const HttpClient& client,
                                          std::string_view alternate_feed_url,
                                          std::string_view role, const Settings& settings,
                                          const RunContext& run) {
  auto config = get_config_from_map(alternate_feed_url);
  if (!config)
    config = KESTREL_TRY(parse_yml(client, alternate_feed_url, "", settings, run));
  const Component* found = find_component(*config, role);
  if (!found)
    return fail("not found");
  KLOG_INFO("kestrel::parser", "found alternate component {}, md5 {}", found->role, found->md5);
  return *found;
}

}  // namespace kestrel
