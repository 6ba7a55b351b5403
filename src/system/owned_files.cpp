#include "system/owned_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/disk.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// Deep enough for any real bundle; a deeper tree is an attack on the stack, not an install.
constexpr int kMaxDepth = 256;

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

Error removal_error(const fs::path& path, int err) {
  return Error(fmt::format("Could not delete {}", path.string()), error_kind_of_errno(err),
               fmt::format("{}: {} (os error {})", path.string(), errno_text(err), err));
}

Error refusal(const fs::path& path, const fs::path& root, std::string_view why) {
  return Error(fmt::format("Refused to delete {}", path.string()), ErrorKind::permission,
               fmt::format("{} (owned folder {}): {}", path.string(), root.string(), why));
}

// "/data/app/" ends in an empty component; dropping it gives "/data/app", while "/" stays as it
// is. Otherwise the last step of a removal could be an empty name.
fs::path without_trailing_slash(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

// Closes its descriptor when destroyed; copying is disabled because two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Deletes the entry `name` of the folder `parent`; a folder with everything below it. Links are
// entries like any file: unlinkat removes the link. Returns the first errno, 0 on success.
int remove_entry_at(int parent, const char* name, int depth);

// Takes ownership of `dir`: closedir closes it, or the explicit close when fdopendir fails.
int remove_children(int dir, int depth) {
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    const int err = errno;
    ::close(dir);
    return err;
  }
  // All names are collected before anything is deleted, because what readdir returns for a folder
  // changed during the listing is unspecified.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  // Keeps the first error but goes on, so one stubborn entry does not save its siblings.
  int first = 0;
  for (const auto& name : names) {
    const int err = remove_entry_at(::dirfd(listing), name.c_str(), depth + 1);
    if (first == 0) {
      first = err;
    }
  }
  ::closedir(listing);
  return first;
}

// Whether the folder `name` of `parent` is where another file system (or a bind mount of a part
// of this one, which has the same device) is mounted: what is there is not the installer's.
bool is_mount_point(int parent, const char* name, const struct stat& st) {
  struct stat parent_st {};
  if (::fstat(parent, &parent_st) == 0 && parent_st.st_dev != st.st_dev) {
    return true;
  }
  struct statx stx {};
  return ::statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &stx) ==
             0 &&
         (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

int remove_entry_at(int parent, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
  }
  if (depth > kMaxDepth) {
    return ELOOP;
  }
  // As `rm --one-file-system`: a mount point is left with its content, and the folders above it
  // stay, so the caller says what was left and why.
  if (is_mount_point(parent, name, st)) {
    return EXDEV;
  }
  // O_NOFOLLOW: a folder swapped for a link since fstatat is refused, not entered.
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    return errno == ENOENT ? 0 : errno;
  }
  const int children = remove_children(dir, depth);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return children != 0 ? children : errno;
  }
  return children;
}

}  // namespace

Result<void> remove_owned(const fs::path& raw_path, const fs::path& raw_root) {
  const fs::path root = without_trailing_slash(raw_root);
  const fs::path path = without_trailing_slash(raw_path);
  if (root.empty() || !root.is_absolute() || !path.is_absolute()) {
    return fail(refusal(path, root, "not an absolute path"));
  }
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return fail(refusal(path, root, "not inside the owned folder"));
  }
  std::vector<std::string> steps;
  for (const auto& part : relative) {
    steps.push_back(part.string());
  }
  int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) {
    return errno == ENOENT ? Result<void>{} : fail(removal_error(root, errno));
  }
  auto holder = std::make_unique<Fd>(current);
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const int next =
        ::openat(holder->get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      if (err == ENOENT) {
        return {};
      }
      if (err == ELOOP || err == ENOTDIR) {
        return fail(refusal(path, root, fmt::format("{} is a link or not a folder", steps[i])));
      }
      return fail(removal_error(path, err));
    }
    holder = std::make_unique<Fd>(next);
  }
  if (const int err = remove_entry_at(holder->get(), steps.back().c_str(), 0); err != 0) {
    if (err == EXDEV) {
      return fail(Error(fmt::format("Could not delete {}", path.string()), ErrorKind::permission,
                        fmt::format("{} holds a mount point; it was left with its content: "
                                    "unmount it and try again",
                                    path.string())));
    }
    return fail(removal_error(path, err));
  }
  return {};
}

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode))
    return "a symbolic link";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a regular file";
}

Error not_regular(const fs::path& path, mode_t mode) {
  std::string text = fmt::format("{} is {}, not a regular file: move it away and try again",
                                 path.string(), kind_of(mode));
  return Error(text, ErrorKind::permission, text);
}

}  // namespace

bool is_regular_or_absent(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Any other lstat failure, such as a folder that may not be searched, gives false.
    return errno == ENOENT;
  }
  return S_ISREG(st.st_mode);
}

Result<int> open_regular_for_writing(const fs::path& path, int flags) {
  // Looked at first so that a device is never opened at all (opening one can have effects).
  struct stat before {};
  if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    return fail(not_regular(path, before.st_mode));
  }
  // Write access is supplied here, so a caller may pass just O_CREAT | O_TRUNC.
  const int access = (flags & O_RDWR) != 0 ? O_RDWR : O_WRONLY;
  const int fd =
      ::open(path.c_str(),
             access | (flags & ~(O_RDWR | O_WRONLY)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat now {};
    // These errors suggest something other than a regular file, such as a FIFO without a reader
    // (ENXIO); a second lstat finds its kind for the message. If it has vanished since, the plain
    // open error is returned.
    if ((err == ELOOP || err == ENXIO || err == EISDIR) && ::lstat(path.c_str(), &now) == 0) {
      return fail(not_regular(path, now.st_mode));
    }
    std::string text = fmt::format("cannot open {}: {}", path.string(), errno_text(err));
    return fail(text, error_kind_of_errno(err), text);
  }
  // Something swapped in between lstat and open is caught on the descriptor itself.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(not_regular(path, st.st_mode));
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) {
    // Cannot fail on a descriptor just opened; a regular file never blocks either way.
    (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  // The caller owns this raw descriptor and must close it.
  return fd;
}

Result<std::optional<std::string>> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>{};
    }
    return fail(Error(fmt::format("Could not read {}", path.string()), error_kind_of_errno(errno),
                      fmt::format("{}: {}", path.string(), errno_text(errno))));
  }
  const Fd holder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(Error(fmt::format("Could not read {}", path.string()), error_kind_of_errno(errno),
                      fmt::format("{}: {}", path.string(), errno_text(errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(not_regular(path, st.st_mode));
  }
  std::string text;
  std::vector<char> buffer(std::size_t{64} * 1024);
  while (text.size() <= max_bytes) {
    const ssize_t got =
        ::read(fd, buffer.data(), std::min(buffer.size(), max_bytes + 1 - text.size()));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got < 0) {
      return fail(Error(fmt::format("Could not read {}", path.string()), error_kind_of_errno(errno),
                        fmt::format("{}: {}", path.string(), errno_text(errno))));
    }
    if (got == 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace kestrel
