// The parts of platform.h that macOS and Linux share: both are POSIX systems with a password
// database, so these are written once and compiled into either build.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "system/platform.h"

namespace kestrel::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace kestrel::platform
