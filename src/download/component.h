// Fetch and verification of one component of the feed into the run's cache directory.
//
// Online (the address begins with "http"): up to three downloads of "{url}?t={version}", each
// checked against the expected checksum (32 bytes: lowercase hex MD5; other non-empty: Base64
// SHA-512; empty: not verified). When two attempts produce the same wrong checksum, the fallback
// feed's entry of the same role supplies the expected value for the last attempt. When all three
// fail and the address contains "dl.", one more download from the same address on
// Settings::alternate_download_host (which may carry a port, "127.0.0.1:8080"). Offline: the file
// at the address is copied to {dir}/{role}, without checksum.
//
// Never fails as a call: a component that was not obtained comes back without a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

  bool operator==(const LocalComponent&) const = default;
};

// `dir` must exist. Progress goes to `progress` as (role, bytes received in the current attempt);
// offline, one message with the declared size. An offline role that is empty, ".", ".." or
// contains "/" is refused before any file is touched (it would name a path outside `dir`).
LocalComponent download_componment(Component component, std::filesystem::path dir,
                                   std::string alternate_feed_url, ProgressSender progress,
                                   const Settings& settings);

}  // namespace kestrel
