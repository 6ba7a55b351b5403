#include "system/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "system/owned_files.h"
#include "system/paths.h"
#include "system/platform.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(),
                     err);
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) {
      continue;
    }
    if (p == path.end() || *p != *r) {
      return false;
    }
  }
  return true;
}

}  // namespace

ErrorKind error_kind_of_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorKind::disk_full;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::permission;
    default:
      return ErrorKind::internal;
  }
}

Result<std::uint64_t> free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    const int err = errno;
    return fail("Cannot read the free disk space", error_kind_of_errno(err),
                fmt::format("{}: {}", dir.string(), errno_text(err)));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t free_space_margin(std::uint64_t needed) {
  return needed / 20 + (std::uint64_t{16} << 20);
}

Result<void> check_free_space(const fs::path& dir, std::uint64_t needed) {
  auto available = free_space(dir);
  if (!available) {
    return {};
  }
  const std::uint64_t margin = free_space_margin(needed);
  const std::uint64_t wanted = needed > UINT64_MAX - margin ? UINT64_MAX : needed + margin;
  if (*available >= wanted) {
    return {};
  }
  Error e("Not enough disk space", ErrorKind::disk_full,
          fmt::format("{} needs {} bytes ({} plus a margin), {} bytes are free", dir.string(),
                      wanted, needed, *available));
  // What the user has to free for this step to go ahead, margin included: freeing only the
  // shortfall of the bytes themselves would fail the same check again.
  e.required_bytes = wanted - *available;
  return fail(std::move(e));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the last descriptor releases the flock
  }
}

Result<FileLock> lock_exclusively(const fs::path& path) {
  auto opened = open_regular_for_writing(path, O_RDWR | O_CREAT);
  if (!opened) {
    return fail(opened.error().with_message("Cannot open the installation lock"));
  }
  const int fd = *opened;
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) {
      continue;
    }
    if (err == EWOULDBLOCK) {
      return fail("Another installation is running", ErrorKind::busy,
                  fmt::format("{} is locked by another process", path.string()));
    }
    return fail("Cannot take the installation lock", ErrorKind::internal,
                fmt::format("{}: {}", path.string(), errno_text(err)));
  }
  return lock;
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes,
                                   FlushToDisk flush) {
  auto failed = [&](const fs::path& tmp, int err) {
    if (!tmp.empty()) {
      // The write's own error is what the caller needs; a temporary that stays is a hidden file
      // of a few bytes under a name nothing reads.
      (void)remove_owned(tmp, tmp.parent_path());
    }
    return fail(errno_text(err), error_kind_of_errno(err),
                fmt::format("{}: {}", path.string(), errno_text(err)));
  };
  // O_EXCL on a fresh random name: a planted file or link of that name is never written through,
  // and the kernel applies the umask to 0666 as for the file it replaces.
  const fs::path tmp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + make_uuid_v4().substr(0, 8));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return failed({}, errno);
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return failed(tmp, err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush == FlushToDisk::yes && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(tmp, err);
  }
  if (::close(fd) != 0) {
    return failed(tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failed(tmp, errno);
  }
  if (flush == FlushToDisk::no) {
    return {};
  }
  // The rename itself lives in the folder: without this a crash can bring the old name back.
  if (const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    // Best effort: the file's own bytes are flushed already; the new name is lost only by a
    // power cut, and the old record then stays whole.
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::vector<int> processes_running_from(const fs::path& dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) {
    root = dir;
  }
  const int self = static_cast<int>(::getpid());
  std::vector<int> out;
  for (const auto& [pid, exe] : platform::process_executables()) {
    if (pid != self && is_within(exe, root)) {
      out.push_back(pid);
    }
  }
  return out;
}

void flush_filesystem_of(const std::filesystem::path& path) {
#ifdef __linux__
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Best effort by contract: the caller has nothing better to do when the disk refuses.
    (void)::syncfs(fd);
    ::close(fd);
  }
#else
  (void)path;
  ::sync();
#endif
}

}  // namespace kestrel
