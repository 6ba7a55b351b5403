// Fetch and verification of one component of the feed into the run's cache directory.
//
// Online (the address begins with "http"): up to three downloads of "{url}?t={version}", each
// checked against the expected checksum (32 bytes: lowercase hex MD5; other non-empty: Base64
// SHA-512; empty: not verified). When two attempts produce the same wrong checksum, the fallback
// feed's entry of the same role supplies the expected value for the last attempt. When all three
// fail and the address contains "dl.", one more download from the same address on
// Settings::alternate_download_host (which may carry a port, "127.0.0.1:8080"). Offline: the file
// at the address is copied to {dir}/{role} and the copy checked against the same checksum; a
// copy that does not match is deleted and the component fails with kind checksum.
//
// Never fails as a call: a component that was not obtained comes back without a path and with
// the reason in `failure`; its partial file is deleted. Every request loop follows the retry
// policy (net/retry_policy.h): a full disk, a refused write or a 4xx stops all attempts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "download/progress.h"
#include "feed/config.h"

namespace kestrel {

struct LocalComponent {
  std::string role;
  std::string version;
  std::string md5;  // the expected checksum finally used: the feed's, or the fallback feed's
  std::optional<std::string> path;  // absent: not obtained
  std::uint64_t size = 0;           // the declared size
  // Why the component was not obtained (set exactly when path is absent online): the first
  // specific cause. Not part of the record file.
  std::optional<Error> failure = std::nullopt;

  bool operator==(const LocalComponent& other) const {
    return role == other.role && version == other.version && md5 == other.md5 &&
           path == other.path && size == other.size &&
           failure.has_value() == other.failure.has_value();
  }
};

// `dir` must exist. Progress goes to `progress` as (role, bytes received in the current attempt);
// offline, one message with the declared size. An offline role that is empty, ".", ".." or
// contains "/" is refused before any file is touched (it would name a path outside `dir`).
LocalComponent download_componment(Component component, std::filesystem::path dir,
                                   std::string alternate_feed_url, ProgressSender progress,
                                   const Settings& settings);

// Start of a run: removes from the cache folder `dir` every file that no component of the feed
// names ({dir}/{role}/{file name}, or {dir}/{role} for an offline copy) and every control file
// of an interrupted download older than `max_age`, logging "remove stale cache file {path}".
// Control files of the feed's own files that are younger stay, so their downloads can go on.
void clean_cache(const std::filesystem::path& dir, const std::vector<Component>& components,
                 std::chrono::hours max_age = std::chrono::hours(24 * 7));

}  // namespace kestrel
