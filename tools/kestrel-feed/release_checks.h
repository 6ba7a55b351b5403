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

// Each archive unpacked into a scratch folder with the installer's own staging, checked as a run
// checks it: the application archive as stage_application stages it ("{app_name}.app" with
// Contents/Info.plist, no link leading out of the bundle, the room, the tool's exit), each support
// archive as unpack_component and the run's planning do (a valid role, its role's entry, no link
// leading out of its top-level entry, no entry that is reserved, another component's folder or an
// entry of an earlier archive). Every archive also tests ("7z t") without error.
std::vector<std::string> archive_problems(std::span<const ReleaseArchive> archives,
                                          std::string_view app_name);

// Where the fallback feed would install something else than the main one: another version, a
// component missing or added, or another checksum or size for a file.
std::vector<std::string> fallback_problems(const Config& main, const Config& fallback);

}  // namespace kestrel::feed_tool
