// The few operating-system services that differ between macOS (the product's platform) and the
// Linux build. One implementation is compiled in, chosen by the build: platform_linux.cpp here,
// platform_mac.cpp on macOS. Everything above this header is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace kestrel::platform
