// Protection against replayed feeds: a signature proves who published a feed, not that it is the
// latest one, so an older signed feed that has not expired could install an older version over a
// newer one. A signed feed is refused when its version is lower than what this machine already
// has: the installed application's version ("version" in app-extra-info.json, when the page
// wrote one) or the highest signed version accepted here before, kept beside the records in
// "signed-feed-version".
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace kestrel {

inline constexpr std::string_view kSignedVersionFile = "signed-feed-version";

// < 0, 0, > 0 as `a` is lower than, equal to or higher than `b`. Dot-separated parts are compared
// in turn, as numbers when both are digits only and as text otherwise; a missing part counts as
// "0" ("1.2" equals "1.2.0"). A pre-release part ("0-beta") sorts before its number alone.
int compare_versions(std::string_view a, std::string_view b);

// Fails with ErrorKind::signature, message "feed signature check failed", detail "the feed
// offers version {v}, older than the installed {w} (a replayed or withdrawn release)", unless
// `allow_downgrade`. `data_dir` is the product data directory; files that are missing or
// unreadable there count as nothing installed.
Result<void> check_not_older(std::string_view feed_version, const std::filesystem::path& data_dir,
                             bool allow_downgrade);

// Keeps `version` as the highest signed version accepted when it is higher than the one kept.
// Failures are logged and otherwise ignored: the next run checks against the installed version.
void remember_signed_version(std::string_view version, const std::filesystem::path& data_dir);

}  // namespace kestrel
