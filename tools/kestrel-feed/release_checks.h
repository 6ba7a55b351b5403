// The installer's own checks of a release's archives and feeds, run before users see them (check
// and make). Each problem is one line, "<role>: <what is wrong>"; no problem, no line.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feed/config.h"

namespace kestrel::feed_tool {

struct ReleaseArchive {
  std::string role;  // "installer" for the application archive
  std::filesystem::path path;
};

// Names a support archive may not have at its top level: the installer refuses an entry that
// would replace its cache, its records, its journal or its lock (or a staging folder of its own).
bool is_reserved_top_level_name(std::string_view name);

// The application archive holds exactly "{app_name}.app" with "Contents/Info.plist" inside, beside
// only what the installer ignores ("__MACOSX", ".DS_Store", "._*"). Each support archive holds at
// least one entry and none that is reserved, another component's role or an entry of an earlier
// archive. Every archive lists and tests ("7z t") without error.
std::vector<std::string> archive_problems(std::span<const ReleaseArchive> archives,
                                          std::string_view app_name);

// Where the fallback feed would install something else than the main one: another version, a
// component missing or added, or another checksum or size for a file.
std::vector<std::string> fallback_problems(const Config& main, const Config& fallback);

}  // namespace kestrel::feed_tool
