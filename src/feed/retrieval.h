// How the feed is fetched: the GET with one retry and a fallback address, the body's text decoding,
// and CONFIG_MAP, the process-wide cache of completed feeds keyed by the address they were asked
// for.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/run.h"
#include "core/settings.h"
#include "feed/config.h"
#include "net/http_client.h"

namespace kestrel {

struct FeedResponse {
  HttpResponse response;  // status, headers, final address and the body read
  // Reading the body failed after the headers had arrived. Kept beside the response rather than
  // as the result's error: a status other than 2xx outranks it.
  std::optional<Error> body_error;
};

// GET `url`, a second attempt right after a failed first one; any status is a response. Each
// failure is logged as "{attempt} / 2, get {url} error {error}". Fails after two failures (or
// once `run` is over: its clock out, or cancelled) with the first failure's cause. The body is
// read up to kMaxFeedBytes; a longer one is a body error.
Result<FeedResponse> get_url_response(const HttpClient& client, std::string_view url,
                                      const RunContext& run);

// Fetches (falling back to `fallback_url` when `feed_url` gives no response), decodes, completes
// and caches the feed under `feed_url`. Fails with "get yml info failure" when neither address
// answers, carrying the first address's first cause (its kind, detail, host, issuer, status; the
// fallback's when the first address gave none); an answer with a status other than 2xx fails the
// same way with ErrorKind::http, its status and host, logged as "feed {address} answered HTTP
// status {n}"; otherwise with the body or reading error.
//
// With signing keys in `settings`, a feed counts as obtained only when its signature file
// ({address}.sig) verifies against the bytes as served, before any decoding; a failed signature
// moves on to the fallback address like a failed request, and when no address gives a verified
// feed the first address's cause is the result (a signature error keeps its own message). Every
// request is timed by the clock of `run`; once it runs out, no further address is asked and the
// result is that timeout, naming the host (a cancelled run ends the same way, as cancelled). A
// signed
// feed must give every component a checksum. Without keys nothing changes. Addresses are logged
// without userinfo and requested in their serialised form; an https feed redirected to http is not
// followed.
Result<Config> parse_yml(const HttpClient& client, std::string_view feed_url,
                         const std::string& fallback_url, const Settings& settings,
                         const RunContext& run);

// "https://{feed_host}/config/mac/{business}/{product}/{brand}/latest-mac.yml".
// The empty text (no fallback) when `feed_host` is empty: a product without a feed host.
std::string fallback_feed_url(std::string_view feed_host, std::string_view business,
                              std::string_view product, std::string_view brand);

class ConfigMap {
 public:
  std::optional<Config> get(std::string_view feed_url) const;  // absent: not cached, no error
  void put(const std::string& feed_url, const Config& config);
  void clear();  // tests only

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Config, std::less<>> map_;
};

// The process-wide cache of completed feeds. Never held across a request.
ConfigMap& CONFIG_MAP();

std::optional<Config> get_config_from_map(std::string_view feed_url);  // absent: not cached

// The component of `role` in the feed at `alternate_feed_url`, fetched without further fallback
// and cached when not cached yet (its signature checked as by parse_yml). Fails with "not found"
// when the feed has no such component.
Result<Component> get_alternate_component(const HttpClient& client,
                                          std::string_view alternate_feed_url,
                                          std::string_view role, const Settings& settings,
                                          const RunContext& run);

}  // namespace kestrel
