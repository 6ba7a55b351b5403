// The only way the installer deletes anything, and the way it opens every file it writes.
//
// Deleting: a folder the installer owns (the product data folder, the cache, a staging folder,
// the place of the bundle it replaces) is named as the root of each removal, and the path to
// remove must lie strictly inside it. Below the root no symbolic link is ever followed: a link
// on the way refuses the call, and a link that is itself to be removed goes, never its target.
// The root itself may be a link (a data folder a user moved to another disk).
//
// Writing: a file is opened without following a link and only when it is a regular file or
// absent. A FIFO, a device or a folder in its place is an error that says what to do, never a
// wait in open(2).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace kestrel {

// Removes `path` (a file, a link, or a folder with everything below it) when it lies strictly
// inside `owned_root`. Nothing there is a success. Fails (kind permission for a refusal or a
// permission error, else by errno) when `path` is `owned_root` itself or outside it, when a
// folder on the way below the root is a link or not a folder, or when something could not be
// deleted (everything else is still deleted). The detail names the path.
Result<void> remove_owned(const std::filesystem::path& path,
                          const std::filesystem::path& owned_root);

// Opens `path` for writing with open(2) `flags` added (O_CREAT, O_EXCL, O_TRUNC, O_RDWR...)
// and mode 0666 less the umask; never follows a link in the last component and never blocks.
// Fails when a link, a FIFO, a device, a socket or a folder is there ("{path} is a FIFO, not a
// regular file: move it away and try again"), or with the open error; the returned descriptor
// is blocking and close-on-exec.
Result<int> open_regular_for_writing(const std::filesystem::path& path, int flags);

// Reads a file that came from outside (a feed, its signature, a record): opened without blocking,
// so a FIFO or a device of that name never holds the caller in open(2), and read only when it is a
// regular file. Reads at most `max_bytes` + 1 bytes: a caller that gets more than `max_bytes`
// knows the file is larger than it accepts. Nothing when the file is absent; otherwise fails with
// the open or read error, or "{path} is a FIFO, not a regular file: ..." (kind permission).
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes);

// Whether `path` names a regular file or nothing at all (not following a link).
bool is_regular_or_absent(const std::filesystem::path& path);

}  // namespace kestrel
