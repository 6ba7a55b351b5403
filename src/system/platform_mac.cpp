// macOS implementation of platform.h. Not compiled by the Linux build.
#include "system/platform.h"

#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "system/privileged.h"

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

std::optional<std::filesystem::path> data_dir() {
  auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / "Library" / "Application Support";
}

std::optional<std::filesystem::path> current_exe() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::nullopt;
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(buffer, ec);
  return ec ? std::filesystem::path(buffer) : canonical;
}

std::vector<std::string> privileged_argv(std::string_view command,
                                         std::span<const std::string> arguments) {
  return osascript_privileged_argv(command, arguments);
}

std::vector<std::string> open_argv(const std::filesystem::path& target) {
  return {"open", target.string()};
}

}  // namespace kestrel::platform
