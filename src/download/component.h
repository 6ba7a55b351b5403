// Fetch and verification of one component of the feed into the run's cache directory.
//
// Online (the address begins with "http"): up to three downloads of "{url}?t={version}", each
// checked against the expected checksum (32 bytes: lowercase hex MD5; other non-empty: Base64
// SHA-512; empty: not verified). Each download retries its own requests (download_file); another
// download of the same address is made only for a file whose checksum did not match. When two
// attempts in a row produce the same wrong checksum, the fallback feed's entry of the same role
// supplies the expected value for the attempts left. When the main host gives no verified file
// (any failure the retry policy does not give up on) and the address contains "dl.", one more
// download from the same address on Settings::alternate_download_host (which may carry a port,
// "127.0.0.1:8080"). Offline: the file
// at the address is copied to {dir}/{role} and the copy checked against the same checksum; a
// copy that does not match is deleted and the component fails with kind checksum.
//
// A component that was not obtained is an error carrying the first specific cause; its partial
// file is deleted. Every request loop follows the retry policy (net/retry_policy.h): a full disk,
// a refused write or a cancelled run stops all attempts at once, a 4xx ends the main host's turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "core/settings.h"
#include "download/progress.h"
#include "feed/config.h"

namespace kestrel {

// Online, for a feed's address and a component's alike: the address begins with "http"
// (case-sensitive; "HTTP://..." and anything shorter than four bytes are offline).
inline bool is_online_address(std::string_view address) {
  return address.starts_with("http");
}

// One obtained component, and the entry the record file keeps for it.
struct LocalComponent {
  std::string role;
  std::string version;
  std::string md5;  // the expected checksum finally used: the feed's, or the fallback feed's
  // Set for every component a download returns; the record file writes an absent one as null.
  std::optional<std::string> path;
  std::uint64_t size = 0;  // the declared size

  bool operator==(const LocalComponent&) const = default;
};

// `dir` must exist. Progress goes to the run's progress channel as (role, bytes received in the
// current attempt); offline, one message with the declared size. Every request is charged to the
// clock of `run` and ends once it is cancelled. An offline role that is empty, ".", ".." or
// contains "/" is refused before any file is touched (it would name a path outside `dir`).
Result<LocalComponent> download_componment(Component component, const std::filesystem::path& dir,
                                           const std::string& alternate_feed_url,
                                           const RunContext& run, const Settings& settings);

// Start of a run: removes from the cache folder `dir` every file that no component of the feed
// names ({dir}/{role}/{file name}, or {dir}/{role} for an offline copy) and every control file
// of an interrupted download older than `max_age`, logging "remove stale cache file {path}".
// Control files of the feed's own files that are younger stay, so their downloads can go on.
void clean_cache(const std::filesystem::path& dir, const std::vector<Component>& components,
                 std::chrono::hours max_age = std::chrono::hours(24 * 7));

// The same file on the alternate download host (Settings::alternate_download_host), for an
// address whose host begins with "dl.": the address with its host replaced, or, when the setting
// is no host name, the address unchanged (logged as an error). Nothing for other addresses.
std::optional<std::string> alternate_download_address(std::string_view url,
                                                      const Settings& settings);

}  // namespace kestrel
