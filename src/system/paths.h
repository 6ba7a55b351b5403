// Well-known places on disk and the machine identifier. All synchronous; log target
// "kestrel::util".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrel {

// The identifier kept in "$HOME/Library/._LOCAL_GUID". Never fails:
// - HOME unset: a fresh random UUID every call, nothing stored or logged;
// - file present and holding a UUID (8-4-4-4-12 hexadecimal, nothing else): that text;
// - file absent, or present with anything else (empty, a line end added, garbage, a symbolic
//   link, unreadable): a warning for the replaced one, then a fresh UUID is written there
//   (never through a link) and returned; when that write fails (no Library folder, say) a
//   warning is logged and the fresh UUID is still returned.
std::string get_machine_id();

// 36 characters in the 8-4-4-4-12 form of hexadecimal digits (either case).
bool is_uuid(std::string_view text);

// A fresh random version-4 UUID, lowercase canonical form (8-4-4-4-12).
std::string make_uuid_v4();

// The home directory, or the empty path when the system knows none (not an error here: most
// callers go on without one; one that needs a home checks for the empty path).
std::filesystem::path get_home_path();

// The per-user application-data directory joined with `name`; nothing is created.
// Error "Could not find app data directory" without a home directory.
Result<std::filesystem::path> get_appdata_dir(std::string_view name);

// `path` when something (of any kind) already exists there; otherwise creates the directory
// and its parents (mode 0777 less the umask) and returns `path`, or the creation error.
Result<std::filesystem::path> make_dir_exist(std::filesystem::path path);

// True when `path` is an existing directory in which a probe file ".writetest-{ms}" can be
// created exclusively; the probe is removed again. Every failure is false.
bool is_dir_writable(const std::filesystem::path& path);

// The directory the installer is shipped in, where an offline "application/" folder sits beside
// it: installer_dir_of the running executable. Nothing when the executable path is unknown.
std::optional<std::filesystem::path> get_app_bundle_dir();

// Four levels above `executable` (exe -> MacOS -> Contents -> X.app -> here). Nothing when one of
// the levels does not exist.
std::optional<std::filesystem::path> app_bundle_dir_of(const std::filesystem::path& executable);

// Where the installer at `executable` is shipped: the folder holding its bundle when it runs
// inside one ("X.app/Contents/MacOS/exe", as app_bundle_dir_of), else the executable's own folder
// (a plain executable in a folder, as the Linux package lays it out).
std::optional<std::filesystem::path> installer_dir_of(const std::filesystem::path& executable);

}  // namespace kestrel
