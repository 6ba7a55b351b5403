/*
 * Collects needed chunks from data already on disk into one spool file and serves them back by
 * chunk number. gather() runs the seeds in the given order through a Gathering, which holds the
 * identities still needed and the end of the spool. read_tree() cuts files into chunks again,
 * read_stream() unpacks stored ones, and both pass matches to keep(). A seed that cannot be read
 * costs only itself and is logged, while a failed spool write is remembered in spool_failed_ and
 * ends the whole gather. take() checks each chunk once more on its way out.
 */
#include "stream/seeds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "stream/chunk_codec.h"
#include "stream/pack.h"
#include "system/owned_files.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kestrel::stream";

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// What one seed gave, or why it gave nothing.
struct Yield {
  // Counts distinct identities kept: content that fills two chunks of the release counts once.
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
  std::size_t damaged = 0;  // chunks of a seed stream that did not open to their identity
  std::string passed_over;  // empty: the seed was read
  std::string stopped;      // why reading ended before the seed's end; what came before stays
};

// Closes the descriptor on each way out of read_stream(), and accepts -1 from a failed open.
// Copying is off because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_link(const fs::path& path) {
  // A path that cannot be examined counts as no link; the attempt to read it then gives the
  // reason.
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace

// One pass over the seeds: which identities are still needed, and where the spool ends.
class SeedSpool::Gathering {
 public:
  Gathering(SeedSpool& spool, const StreamIndex& index, const std::vector<bool>& wanted)
      : spool_(spool) {
    // `wanted` needs an entry for each chunk of the index. Chunks of equal content share one map
    // entry: if chunks 3 and 9 have the same id, it holds {3, 9} and one copy serves both.
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
      if (wanted[i]) {
        needed_[index.chunks[i].id].push_back(i);
      }
    }
  }

  bool done() const { return needed_.empty(); }

  // Fails only when the spool could not be written.
  Result<void> read(const Seed& seed) {
    std::string where;
    std::string what;
    Yield yield;
    if (const auto* tree = std::get_if<SeedTree>(&seed)) {
      where = tree->entries.size() == 1 ? (tree->root / tree->entries.front()).string()
                                        : tree->root.string();
      what = tree->what;
      yield = read_tree(*tree);
    } else {
      const auto& stream = std::get<SeedStream>(seed);
      where = stream.stream.string();
      what = stream.what;
      yield = read_stream(stream);
    }
    // The readers answer a Yield, which describes only the seed, so a spool failure travels in
    // this member and is turned into an error here.
    if (spool_failed_) {
      return std::unexpected(*spool_failed_);
    }
    log_yield(what, where, yield);
    return {};
  }

 private:
  static void log_yield(const std::string& what, const std::string& where, const Yield& yield) {
    // A seed passed over gave nothing, so nothing else is logged. The two warnings below do not
    // return, because such a seed may still have given chunks.
    if (!yield.passed_over.empty()) {
      KLOG_INFO(kTarget, "{} {} passed over: {}", what, where, yield.passed_over);
      return;
    }
    if (!yield.stopped.empty()) {
      KLOG_WARN(kTarget, "{} {}: reading stopped: {}", what, where, yield.stopped);
    }
    if (yield.damaged != 0) {
      KLOG_WARN(kTarget, "{} {}: {} of its chunks do not match its index; they are fetched instead",
                what, where, yield.damaged);
    }
    if (yield.chunks == 0) {
      KLOG_INFO(kTarget, "{} {}: holds no chunk this installation lacks", what, where);
    } else {
      KLOG_INFO(kTarget, "{} {}: seeds {} chunks ({} bytes)", what, where, yield.chunks,
                yield.bytes);
    }
  }

  // Keeps `bytes` when their identity is still needed; false when it is not (or the spool
  // failed, which read() reports).
  bool keep(const Sha256& id, std::span<const std::uint8_t> bytes, Yield& yield) {
    auto found = needed_.find(id);
    if (found == needed_.end()) {
      return false;
    }
    const ssize_t put = ::pwrite(spool_.fd_, bytes.data(), bytes.size(), static_cast<off_t>(end_));
    // end_ and where_ change only after a full write, so a failed one leaves no place that points
    // at partial bytes.
    if (put != static_cast<ssize_t>(bytes.size())) {
      spool_failed_ = Error("The seed spool could not be written", ErrorKind::disk_full,
                            put < 0 ? errno_text(errno) : "short write");
      return false;
    }
    // All chunks of this identity get the same place. Two such chunks of 1000 bytes add 2000 to
    // spool_.bytes_, but 1000 to end_ and to the yield.
    for (std::size_t chunk : found->second) {
      spool_.where_[chunk] = Place{end_, static_cast<std::uint32_t>(bytes.size())};
      spool_.bytes_ += bytes.size();
    }
    end_ += bytes.size();
    ++yield.chunks;
    yield.bytes += bytes.size();
    // Further copies of this content, in this seed or a later one, now miss, and done() turns true
    // once the map is empty. The erase comes after the loop because it invalidates `found`.
    needed_.erase(found);
    return true;
  }

  Yield read_tree(const SeedTree& tree) {
    Yield yield;
    std::vector<std::string> present;
    for (const std::string& entry : tree.entries) {
      std::error_code ec;
      const auto status = fs::symlink_status(tree.root / entry, ec);
      if (fs::is_symlink(status)) {
        yield.passed_over = "it is a link, which is not read through";
      } else if (fs::exists(status)) {
        present.push_back(entry);
      }
    }
    if (present.empty()) {
      if (yield.passed_over.empty()) {
        yield.passed_over = "not there";
      }
      return yield;
    }
    // With one link and one real file among the entries the file is still scanned, so the link's
    // reason must not mark the whole seed as passed over.
    yield.passed_over.clear();
    // A file the tree cannot give (a FIFO, a socket, one this user may not read) costs only its
    // own chunks: the files after it are still read.
    const SkippedMember skip = [&tree](const fs::path& path, const std::string& why) {
      KLOG_INFO(kTarget, "{} {}: {} is left out: {}", tree.what, tree.root.string(), path.string(),
                why);
    };
    auto scanned = scan_chunks(
        tree.root, present,
        [&](const Sha256& id, std::span<const std::uint8_t> bytes) -> Result<void> {
          // keep() answers false both for a chunk nobody needs and for a failed write, so its
          // result is ignored and spool_failed_ decides whether the scan stops.
          keep(id, bytes, yield);
          if (spool_failed_) {
            return std::unexpected(*spool_failed_);
          }
          return {};
        },
        skip);
    // A spool failure also ends the scan with an error, but read() reports that one; only the
    // tree's own errors belong in the yield.
    if (!scanned && !spool_failed_) {
      // What was kept before the failure was checked already and stays.
      if (yield.chunks == 0) {
        yield.passed_over = "it cannot be read: " + scanned.error().detail;
      } else {
        yield.stopped = scanned.error().detail;
      }
    }
    return yield;
  }

  Yield read_stream(const SeedStream& seed) {
    Yield yield;
    if (is_link(seed.index) || is_link(seed.stream)) {
      yield.passed_over = "it is a link, which is not read through";
      return yield;
    }
    auto text = read_regular_file(seed.index, kMaxSeedIndexBytes);
    if (!text || !*text) {
      yield.passed_over =
          text ? "its index " + seed.index.string() + " is not there" : text.error().detail;
      return yield;
    }
    if ((*text)->size() > kMaxSeedIndexBytes) {
      yield.passed_over = "its index is larger than any release needs";
      return yield;
    }
    const std::string& bytes = **text;
    auto index =
        parse_index(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!index) {
      yield.passed_over = "its index cannot be read: " + index.error().detail;
      return yield;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns down.
    // O_NOFOLLOW covers a link put in place after the is_link() test.
    const Fd fd(::open(seed.stream.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      yield.passed_over = errno_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
      yield.passed_over = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) != index->packed_size) {
      // The index's offsets describe a file of exactly packed_size bytes, so with another size
      // they cannot be relied on.
      yield.passed_over = "its size is not the one its index gives";
    } else {
      read_stream_chunks(fd.get(), *index, yield);
    }
    return yield;
  }

  void read_stream_chunks(int fd, const StreamIndex& index, Yield& yield) {
    std::vector<std::uint8_t> packed;
    for (std::size_t i = 0; i < index.chunks.size() && !done() && !spool_failed_; ++i) {
      const ChunkRecord& record = index.chunks[i];
      // Looked up before the read, so a chunk that is not needed, or that this seed already gave,
      // costs no disk access or unpacking.
      if (needed_.count(record.id) == 0) {
        continue;
      }
      packed.resize(record.packed_size);
      const ssize_t got =
          ::pread(fd, packed.data(), packed.size(), static_cast<off_t>(record.packed_offset));
      if (got != static_cast<ssize_t>(packed.size())) {
        yield.stopped = got < 0 ? errno_text(errno) : "it ended early";
        return;
      }
      // The seed's own index vouches for nothing: only the identity this release needs counts,
      // and open_chunk checks the unpacked bytes against it before they are kept.
      auto opened = open_chunk(record, i, packed);
      if (!opened) {
        // One bad chunk does not end the seed. Its identity stays in needed_, so a later chunk or
        // seed can still supply it.
        ++yield.damaged;
        continue;
      }
      keep(record.id, *opened, yield);
    }
  }

  SeedSpool& spool_;
  std::map<Sha256, std::vector<std::size_t>> needed_;  // identity -> the chunks that hold it
  // The next free byte of the spool; chunks are packed there without gaps, in the order they were
  // found.
  std::uint64_t end_ = 0;
  std::optional<Error> spool_failed_;
};

// where_ starts with an empty slot for each chunk, which take() reads as not held.
SeedSpool::SeedSpool(fs::path file, int fd, const StreamIndex& index)
    : file_(std::move(file)), fd_(fd), index_(index), where_(index.chunks.size()) {}

SeedSpool::~SeedSpool() {
  ::close(fd_);
  (void)remove_owned(file_, file_.parent_path());  // a leftover spool is swept with the cache
}

Result<std::unique_ptr<SeedSpool>> SeedSpool::gather(const std::vector<Seed>& seeds,
                                                     const StreamIndex& index,
                                                     const std::vector<bool>& wanted,
                                                     const fs::path& spool_file) {
  const int fd = KESTREL_TRY(open_regular_for_writing(spool_file, O_RDWR | O_CREAT | O_TRUNC));
  // From here the spool object owns the descriptor and the file, so a failed read() below also
  // closes the one and removes the other.
  std::unique_ptr<SeedSpool> spool(new SeedSpool(spool_file, fd, index));
  Gathering gathering(*spool, index, wanted);
  for (const Seed& seed : seeds) {
    // Earlier seeds win: a later one is opened only while something is still lacking, and adds
    // only that.
    if (gathering.done()) {
      break;
    }
    KESTREL_TRY(gathering.read(seed));
  }
  return spool;
}

// `chunk` must be below the index's chunk count. pread leaves the file position alone, so calls do
// not depend on each other.
std::optional<std::vector<std::uint8_t>> SeedSpool::take(std::size_t chunk) const {
  if (!where_[chunk]) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(where_[chunk]->size);
  const ssize_t got =
      ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(where_[chunk]->offset));
  // Bytes that come back short or no longer match are answered like a chunk never held, which
  // leaves the caller a single fallback case.
  if (got != static_cast<ssize_t>(bytes.size()) || !matches_chunk(index_.chunks[chunk], bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace kestrel
