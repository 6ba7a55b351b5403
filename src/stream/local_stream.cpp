/*
 * Keeps two descriptors open for the object's whole life, one for the packed bytes and one for the
 * log of chunk numbers, and rebuilds the landed_ flags from the log by rehashing the bytes. open()
 * hands out the object only after replay_log() has accepted the log or reset both files. A caller
 * then stores a chunk with write_at(), checks it and calls mark_landed(); that order matters,
 * because a log record claims that the bytes are there. The mutex guards landed_ and the log's
 * tail, while data reads and writes use explicit offsets and take no lock.
 */
#include "stream/local_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "system/owned_files.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogMagic{"KSTRLOG1", 8};
// The 8 magic bytes and the 32-byte stream hash; 4-byte chunk numbers follow, so record i begins
// at byte 40 + 4 * i.
constexpr std::size_t kLogHeader = 8 + 32;

std::unexpected<Error> io_failure(std::string_view what, const fs::path& path, int error) {
  return fail(error == ENOSPC ? "Not enough disk space for the download"
                              : "The download could not be saved",
              error == ENOSPC ? ErrorKind::disk_full : ErrorKind::permission,
              std::string(what) + " " + path.string() + ": " +
                  std::error_code(error, std::generic_category()).message());
}

// Our own regular file at `path`: opened without following a link, and replaced (never written
// through) when it is anything else or shares its inode with another name.
Result<int> open_own_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // The checks run on the open descriptor, not on the path, so the file tested is the file
    // returned even if the name changes meanwhile. A link count of 2 means that another name
    // shares these bytes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      return fd;
    }
    ::close(fd);
  }
  if (fd >= 0 || errno != ENOENT) {
    // A link, a folder or a second name of someone else's file: the name is ours, what it points
    // at is not, so only the name goes.
    (void)remove_owned(path, path.parent_path());  // the create below reports what is left
  }
  // O_EXCL makes the create fail if the name is still taken after the removal, so an existing file
  // is not adopted here.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return io_failure("create", path, errno);
  }
  return fd;
}

Result<void> write_all_at(int fd, const fs::path& path, std::uint64_t offset,
                          std::span<const std::uint8_t> bytes) {
  // pwrite may store only a part: with 100 bytes at offset 40 and a return of 60, the next pass
  // writes 40 bytes at offset 100. A return of zero becomes EIO, so the loop cannot spin.
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return io_failure("write", path, put < 0 ? errno : EIO);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

}  // namespace

// Takes over both descriptors but keeps only a reference to the index, which must therefore
// outlive this object. dir_ has to stay declared before the two paths, which are built from it.
LocalStream::LocalStream(fs::path dir, int data_fd, int log_fd, const StreamIndex& index)
    : dir_(std::move(dir)),
      file_(dir_ / kStreamFile),
      log_path_(dir_ / kLogFile),
      data_fd_(data_fd),
      log_fd_(log_fd),
      index_(index),
      landed_(index.chunks.size(), false) {}

LocalStream::~LocalStream() {
  if (data_fd_ >= 0) {
    ::close(data_fd_);
  }
  if (log_fd_ >= 0) {
    ::close(log_fd_);
  }
}

Result<std::unique_ptr<LocalStream>> LocalStream::open(const fs::path& dir,
                                                       const Sha256& stream_hash,
                                                       const StreamIndex& index) {
  std::error_code ec;
  // create_directories would accept a link to a folder, and the files would then land in the
  // link's target.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    KESTREL_TRY(remove_owned(dir, dir.parent_path()));
  }
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(fs::symlink_status(dir, ec))) {
    return io_failure("create", dir, ec ? ec.value() : ENOTDIR);
  }
  const int data_fd = KESTREL_TRY(open_own_file(dir / kStreamFile));
  auto log_fd = open_own_file(dir / kLogFile);
  // No object owns data_fd yet, so it is closed by hand; once the stream is constructed its
  // destructor closes both, also when the replay fails.
  if (!log_fd) {
    ::close(data_fd);
    return std::unexpected(log_fd.error());
  }
  std::unique_ptr<LocalStream> stream(new LocalStream(dir, data_fd, *log_fd, index));
  KESTREL_TRY(stream->replay_log(stream_hash));
  return stream;
}

// Runs before open() hands the object out, so it changes landed_ without taking the lock.
Result<void> LocalStream::replay_log(const Sha256& stream_hash) {
  const fs::path& log_path = log_path_;
  struct stat st {};
  if (::fstat(log_fd_, &st) != 0) {
    return io_failure("read", log_path, errno);
  }
  std::vector<std::uint8_t> log(static_cast<std::size_t>(st.st_size));
  if (!log.empty() && ::pread(log_fd_, log.data(), log.size(), 0) != st.st_size) {
    return io_failure("read", log_path, errno != 0 ? errno : EIO);
  }
  // The size test comes first because the compares read 40 bytes. A log cut off inside its header
  // is not ours and starts over.
  const bool ours = log.size() >= kLogHeader &&
                    std::memcmp(log.data(), kLogMagic.data(), kLogMagic.size()) == 0 &&
                    std::memcmp(log.data() + 8, stream_hash.data(), 32) == 0;
  if (!ours) {
    // Another release's bytes (or none): start both files again.
    if (::ftruncate(log_fd_, 0) != 0 || ::ftruncate(data_fd_, 0) != 0) {
      return io_failure("reset", file_, errno);
    }
    // The header is written after both files are emptied: a run killed before it is complete
    // leaves a log shorter than 40 bytes, which the next run resets again.
    std::vector<std::uint8_t> header(kLogMagic.begin(), kLogMagic.end());
    header.insert(header.end(), stream_hash.begin(), stream_hash.end());
    return write_all_at(log_fd_, log_path, 0, header);
  }
  // A torn last record (a kill in the middle of its four bytes) is simply not there.
  const std::size_t records = (log.size() - kLogHeader) / 4;
  for (std::size_t i = 0; i < records; ++i) {
    const std::uint8_t* at = log.data() + kLogHeader + 4 * i;
    // Little-endian, as mark_landed() writes it: bytes 2C 01 00 00 give 44 + 1 * 256 = 300. The
    // top byte is widened first because shifting an int by 24 could reach its sign bit.
    const std::uint32_t chunk = at[0] | (at[1] << 8) | (at[2] << 16) | (std::uint32_t{at[3]} << 24);
    // A number beyond the index would read past the vectors, and a chunk already confirmed needs
    // no second hash.
    if (chunk >= landed_.size() || landed_[chunk]) {
      continue;
    }
    // Logged is not proof: the bytes may not have reached the disk before a power cut.
    auto packed = read_packed(index_.chunks[chunk]);
    // A failed read counts as not landed instead of ending the replay, so the chunk is merely
    // missing and can be stored again.
    landed_[chunk] = packed && sha256_of(*packed) == index_.chunks[chunk].packed_hash;
  }
  // Cuts off a torn tail so that the next append starts on a record boundary: a 50-byte log holds
  // (50 - 40) / 4 = 2 records and shrinks to 48 bytes.
  if (::ftruncate(log_fd_, static_cast<off_t>(kLogHeader + 4 * records)) != 0) {
    return io_failure("write", log_path, errno);
  }
  return {};
}

// `chunk` must be below the index's chunk count. The lock is needed even when threads touch
// different chunks, because vector<bool> packs several flags into one word.
bool LocalStream::landed(std::size_t chunk) const {
  const std::lock_guard lock(mutex_);
  return landed_[chunk];
}

std::uint64_t LocalStream::landed_bytes() const {
  const std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < landed_.size(); ++i) {
    total += landed_[i] ? index_.chunks[i].packed_size : 0;
  }
  return total;
}

Result<void> LocalStream::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return write_all_at(data_fd_, file_, offset, bytes);
}

// Answers the full packed_size bytes or an error; meeting the end of the file early is reported as
// EIO. The bytes are not hashed here, so a caller that needs proof must do it, as replay_log()
// does.
Result<std::vector<std::uint8_t>> LocalStream::read_packed(const ChunkRecord& chunk) const {
  std::vector<std::uint8_t> out(chunk.packed_size);
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t got = ::pread(data_fd_, out.data() + have, out.size() - have,
                                static_cast<off_t>(chunk.packed_offset + have));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return io_failure("read", file_, got < 0 ? errno : EIO);
    }
    have += static_cast<std::size_t>(got);
  }
  return out;
}

Result<void> LocalStream::mark_landed(std::size_t chunk) {
  // Held across the size query and the append, so two threads cannot take the same tail and
  // overwrite each other's record.
  const std::lock_guard lock(mutex_);
  if (landed_[chunk]) {
    return {};
  }
  const auto n = static_cast<std::uint32_t>(chunk);
  const std::uint8_t record[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 24)};
  struct stat st {};
  if (::fstat(log_fd_, &st) != 0) {
    return io_failure("write", file_, errno);
  }
  KESTREL_TRY(write_all_at(log_fd_, log_path_, static_cast<std::uint64_t>(st.st_size), record));
  // Set only after the record is written, so landed() does not report a chunk whose append failed.
  landed_[chunk] = true;
  return {};
}

void LocalStream::remove() {
  // Best effort: what stays is a cache folder that the next run's sweep takes.
  (void)remove_owned(dir_, dir_.parent_path());
}

}  // namespace kestrel
