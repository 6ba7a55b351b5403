#include "system/platform.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "system/privileged.h"

namespace kestrel::platform {

std::optional<std::filesystem::path> data_dir() {
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return std::nullopt;
  }
  return exe;
}

std::vector<std::string> privileged_argv(std::string_view command,
                                         std::span<const std::string> arguments) {
  return pkexec_privileged_argv(command, arguments);
}

std::vector<std::string> open_argv(const std::filesystem::path& target) {
  return {"xdg-open", target.string()};
}

std::vector<std::string> open_address_argv(std::string_view address) {
  return {"xdg-open", std::string(address)};
}

std::vector<std::pair<int, std::filesystem::path>> process_executables() {
  std::vector<std::pair<int, std::filesystem::path>> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code link_ec;
    std::filesystem::path exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    if (link_ec || exe.empty()) {
      continue;  // another user's process, a kernel thread, or one that just ended
    }
    out.emplace_back(std::stoi(name), std::move(exe));
  }
  return out;
}

bool bind_child_to_parent(int parent) noexcept {
  // The signal is tied to the thread that forked; run_process waits for the child on that same
  // thread, so the thread outlives the child unless the whole process dies.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return true;
  }
  return ::getppid() == parent;
}

void child_started(int /*pid*/) {}
void child_ended(int /*pid*/) {}

}  // namespace kestrel::platform
