// What the installed application is, for a run that has nothing to do: "installed-release.json"
// beside "componments.json" in the product data directory, written after a commit, and the test
// that the feed names exactly what is installed (release, application and every support
// component: version and checksum as recorded, files in place). A record that is missing,
// unreadable or names anything else means "install".
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "download/component.h"
#include "feed/config.h"

namespace kestrel {

// {"release":"1.2.0","application":{"role":"installer","version":..,"size":..,"md5":..,
// "path":"/home/me/Applications/Tamrisk Clipway.app"},"trees":{"<path>":"<fingerprint>",..}}:
// the fingerprint of the bundle and of every recorded component (names, kinds and sizes of all
// their entries), so a copy that lost, gained or resized a file is installed again.
inline constexpr std::string_view kInstalledReleaseFile = "installed-release.json";

// Replaces the record in `data_dir` (atomically) after a commit installed `release` with the
// application `application` (its path: the bundle).
Result<void> write_installed_release(const std::filesystem::path& data_dir,
                                     const std::string& release, const LocalComponent& application);

// Before a commit: the record goes, so a run killed before the next record is written is never
// taken for an intact installation.
void forget_installed_release(const std::filesystem::path& data_dir);

// True when `feed` (completed, so ending with its "installer" component) names what is installed:
// the record's release, the application's version and checksum, the bundle at `bundle` (a folder,
// not a link), and in "componments.json" every support component with its version and checksum,
// its folder (or file) present; and the bundle's and every component's tree as recorded.
bool release_installed(const Config& feed, const std::filesystem::path& data_dir,
                       const std::filesystem::path& bundle);

}  // namespace kestrel
