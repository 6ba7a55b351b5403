#include "download/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel {

Result<std::shared_ptr<FileStorage>> FileStorage::open_existing(const std::filesystem::path& path) {
  const int fd = KESTREL_TRY(open_regular_for_writing(path, 0));
  return std::shared_ptr<FileStorage>(new FileStorage(fd, path));
}

Result<std::shared_ptr<FileStorage>> FileStorage::create(const std::filesystem::path& path) {
  // Never through a link: a link planted where a download lands would hand its bytes to
  // whatever file the link names. A FIFO there would hold the run in open(2) for ever.
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    // The link goes, not what it points to; the download gets a file of its own. A link that
    // stays is refused by the open below, which says so.
    (void)remove_owned(path, path.parent_path());
  }
  const int fd = KESTREL_TRY(open_regular_for_writing(path, O_CREAT));
  // Truncated only when there is something to cut: ext4 treats any truncation to zero as a file
  // being replaced and writes the whole new content out when it is closed, which a download
  // would pay for in the foreground.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != 0) {
    if (::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      std::string text = fmt::format("cannot create {}: {}", path.string(), std::strerror(err));
      return fail(text, error_kind_of_errno(err), text);
    }
  }
  return std::shared_ptr<FileStorage>(new FileStorage(fd, path));
}

FileStorage::~FileStorage() {
  ::close(fd_);
}

Result<void> FileStorage::write_at(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - data.size()) {
      std::string text = fmt::format("write to {} at offset {} is beyond the largest file",
                                     path_.string(), offset);
      return fail(text, ErrorKind::size, text);
    }
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      std::string text = fmt::format("write to {} failed: {}", path_.string(), std::strerror(err));
      return fail(text, error_kind_of_errno(err), text);
    }
    if (n == 0) {
      std::string text = fmt::format("write to {} accepted no bytes", path_.string());
      return fail(text, ErrorKind::disk_full, text);
    }
    offset += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrel
