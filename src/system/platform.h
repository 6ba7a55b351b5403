// The few operating-system services that differ between macOS (the product's platform) and the
// Linux build. One implementation is compiled in, chosen by the build: platform_linux.cpp here,
// platform_mac.cpp on macOS; what both share (home_dir) is in platform_posix.cpp. Everything above
// this header is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::platform {

// The user's home directory as the system reports it ($HOME, else the password database), or
// nothing when neither knows one.
std::optional<std::filesystem::path> home_dir();

// The per-user application-data directory: "~/Library/Application Support" on macOS;
// $XDG_DATA_HOME (when absolute) else "~/.local/share" on Linux. Nothing without a home.
std::optional<std::filesystem::path> data_dir();

// The absolute path of the running executable, or nothing when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

// The argv that runs `command` with `arguments` as administrator after a graphical prompt:
// osascript on macOS, pkexec on Linux. Each argument stays one word; no shell interprets them.
std::vector<std::string> privileged_argv(std::string_view command,
                                         std::span<const std::string> arguments);

// The argv that opens a file or application with the desktop's default handler: `open` on
// macOS, `xdg-open` on Linux.
std::vector<std::string> open_argv(const std::filesystem::path& target);

// The argv that opens a web address in the user's browser: `open` on macOS, `xdg-open` on Linux.
// The caller checks the address first (an http or https address the page may open); nothing here
// reads it.
std::vector<std::string> open_address_argv(std::string_view address);

// The running processes of this user that can be inspected, each with the absolute path of its
// executable: /proc/{pid}/exe on Linux, proc_pidpath on macOS.
std::vector<std::pair<int, std::filesystem::path>> process_executables();

// Called in a child process between fork and exec (async-signal-safe calls only): makes the child
// end when this process ends, so that an archive tool never outlives a killed installer. On
// Linux the kernel sends SIGKILL when the parent dies; on macOS, which has no such request, the
// child gets its own process group, which end_child_processes() ends when this process exits.
// `parent` is this process's id taken before the fork. Returns false when the parent is
// already gone; the child then exits at once.
bool bind_child_to_parent(int parent) noexcept;

// In the parent after a successful fork and after the child has been waited for: lets the
// platform track children that must end with this process (macOS); nothing on Linux.
void child_started(int pid);
void child_ended(int pid);

}  // namespace kestrel::platform
