// macOS implementation of platform.h. Not compiled by the Linux build.
#include "system/platform.h"

#include <libproc.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "system/privileged.h"

namespace kestrel::platform {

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

std::vector<std::string> open_address_argv(std::string_view address) {
  return {"open", std::string(address)};
}

std::vector<std::pair<int, std::filesystem::path>> process_executables() {
  std::vector<std::pair<int, std::filesystem::path>> out;
  const int count = proc_listallpids(nullptr, 0);
  if (count <= 0) {
    return out;
  }
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  const int got = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < got; ++i) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (pids[i] > 0 && proc_pidpath(pids[i], path, sizeof path) > 0) {
      out.emplace_back(static_cast<int>(pids[i]), std::filesystem::path(path));
    }
  }
  return out;
}

namespace {

struct Children {
  std::mutex mutex;
  std::set<int> groups;
};

Children& children() {
  static Children* c = new Children;  // outlives every static destructor that might run a tool
  return *c;
}

void end_child_processes() {
  Children& c = children();
  std::lock_guard lock(c.mutex);
  for (int group : c.groups) {
    ::kill(-group, SIGKILL);
  }
}

}  // namespace

bool bind_child_to_parent(int parent) noexcept {
  // No parent-death signal here: the child leads its own group, which the parent ends at exit.
  ::setpgid(0, 0);
  return ::getppid() == parent;
}

void child_started(int pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(end_child_processes); });
  Children& c = children();
  std::lock_guard lock(c.mutex);
  c.groups.insert(pid);
}

void child_ended(int pid) {
  Children& c = children();
  std::lock_guard lock(c.mutex);
  c.groups.erase(pid);
}

}  // namespace kestrel::platform
