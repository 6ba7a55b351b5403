// Which feed a run reads when something outside the page chooses it: the environment, the command
// line, or a feed shipped beside the installer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// The feed address that replaces the page's: the value of --feed-url (`argument`), else
// FEED_URL, else "{bundle_dir}/application/{channel}-mac.yml" when that file exists; a value
// ending in "/" gains "{channel}-mac.yml". `bundle_dir` is where the installer is shipped
// (get_app_bundle_dir); `channel` is the product file's "channel" unless the caller has another
// ("latest" gives "latest-mac.yml"). Absent when none applies. Logs "get feed url from env: ..."
// when FEED_URL is set and "check local yml path: ..., exist ..." when the local file is looked
// for.
std::optional<std::string> feed_url_override(const std::optional<std::string>& argument,
                                             const std::optional<std::filesystem::path>& bundle_dir,
                                             std::string_view channel = "latest");

}  // namespace kestrel
