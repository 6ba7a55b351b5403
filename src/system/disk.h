// Disk-level guards of an installation: free space before bytes are written, one run at a time,
// record files that are either the old or the new content, and whether a folder's program runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrel {

// The bytes an unprivileged process may still write on the filesystem that holds `dir`
// (statvfs f_bavail x f_frsize), or the statvfs error (kind permission or internal).
Result<std::uint64_t> free_space(const std::filesystem::path& dir);

// Fails with kind disk_full ("Not enough disk space", detail naming the folder and both counts)
// when the filesystem of `dir` has less free space than `needed` plus a margin of 5 % and
// 16 MiB: a filesystem filled to the last block breaks the records and the log written after
// the bytes themselves. A free space that cannot be read is not an error: the write will tell.
Result<void> check_free_space(const std::filesystem::path& dir, std::uint64_t needed);

// The margin check_free_space adds to `needed`.
std::uint64_t free_space_margin(std::uint64_t needed);

// An exclusive advisory lock (flock) on a lock file, held until the object is destroyed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// Takes the lock on `path` (created when missing, never through a symbolic link) without
// waiting. Held by another process: kind busy, "Another installation is running". Other
// failures carry the open error.
Result<FileLock> lock_exclusively(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader (or a crash) sees either the old or the new
// content: written to a new file beside it (mode 0666 less the umask), flushed to disk and
// renamed over `path`. Fails with the errno text as detail; kind disk_full for ENOSPC/EDQUOT,
// permission for EACCES/EPERM/EROFS, internal otherwise. The temporary file never stays.
//
// FlushToDisk::no skips the flushes: the replacement is still whole or absent for a reader and
// after a killed process, only a power cut may bring the old content back. For state that is
// rewritten often and describes data that is not flushed either (a download's control file).
enum class FlushToDisk { yes, no };
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   FlushToDisk flush = FlushToDisk::yes);

// Writes everything still cached for the filesystem that holds `path` to its disk. Best effort:
// a disk that cannot be flushed fails the next write anyway.
void flush_filesystem_of(const std::filesystem::path& path);

// The ids of the processes whose executable lies inside `dir` (the calling process excluded).
// Processes that cannot be inspected are not listed.
std::vector<int> processes_running_from(const std::filesystem::path& dir);

// The error kind that an errno value falls under for file writes.
ErrorKind error_kind_of_errno(int err);

}  // namespace kestrel
