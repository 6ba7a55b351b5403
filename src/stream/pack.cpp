/*
 * Turns a file tree into chunks and either compresses them into one stream file or shows them to a
 * visitor. In both cases write_canonical_tar() drives: it pushes tar bytes into ChunkingSink,
 * whose Chunker cuts them, and drain() passes the finished chunks to on_chunks. pack_stream()
 * points that callback at Packer, scan_chunks() at the caller's visitor. on_chunks must be set
 * before the first write, and sink.finish() must follow the tar so that the last chunk is handed
 * on before packer.finish() flushes the batch.
 */
#include "stream/pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

#include "stream/canonical_tar.h"
#include "stream/chunk_codec.h"
#include "stream/chunker.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

// The canonical tar cut into chunks: a chunk starts at every member, and a large file's data
// starts a chunk of its own, so its chunks do not depend on the name in the header before it.
// Chunks collect here until the caller takes them after each write.
class ChunkingSink final : public TarSink {
 public:
  // The chunker's callback captures `this`, so a copied or moved sink would still fill the old
  // object's cut_.
  ChunkingSink()
      : chunker_(
            [this](std::span<const std::uint8_t> c) { cut_.emplace_back(c.begin(), c.end()); }) {}

  void member() override { chunker_.boundary(); }
  void content(std::uint64_t size) override {
    // Smaller data gets no forced cut after its header, which would leave two short chunks for one
    // small file.
    if (size >= kMinChunk) {
      chunker_.boundary();
    }
  }
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    chunker_.write(bytes);
    return drain();
  }
  Result<void> finish() {
    chunker_.finish();
    return drain();
  }

  std::function<Result<void>(std::vector<std::vector<std::uint8_t>>&)> on_chunks;

 private:
  Result<void> drain() {
    if (cut_.empty()) {
      return {};
    }
    auto outcome = on_chunks(cut_);
    // Emptied whatever the callback answered, so no chunk is handed over twice.
    cut_.clear();
    return outcome;
  }

  Chunker chunker_;
  std::vector<std::vector<std::uint8_t>> cut_;
};

std::unexpected<Error> write_failure(const fs::path& path, int error) {
  return fail(error == ENOSPC ? "Not enough disk space to write the release"
                              : "The release could not be written",
              error == ENOSPC ? ErrorKind::disk_full : ErrorKind::permission,
              std::error_code(error, std::generic_category()).message() + ": " + path.string());
}

// Compresses the chunks cut so far, `threads` at a time, and appends them in order.
class Packer {
 public:
  // Zero threads become one, because flush() steps by threads_ and would otherwise not advance.
  // The descriptor stays the caller's to close.
  Packer(int fd, fs::path path, int level, unsigned threads)
      : fd_(fd), path_(std::move(path)), level_(level), threads_(threads == 0 ? 1 : threads) {}

  Result<void> add(std::vector<std::vector<std::uint8_t>>& chunks) {
    for (auto& chunk : chunks) {
      // The stream hash covers the uncompressed chunks in order, so it is updated before the chunk
      // is moved away. With 4 threads a batch is flushed at 16 chunks, which bounds the memory
      // held.
      hash_.update(chunk);
      pending_.push_back(std::move(chunk));
      if (pending_.size() >= std::size_t{threads_} * 4) {
        KESTREL_TRY(flush());
      }
    }
    return {};
  }

  Result<PackedStream> finish() {
    KESTREL_TRY(flush());
    PackedStream out;
    out.index = std::move(index_);
    out.index.recount();
    out.stream_hash = hash_.finish();
    return out;
  }

 private:
  // Starts one job per chunk in groups of threads_ and collects the results in launch order, so
  // the file and index_ follow the stream whichever job ends first. 16 pending chunks and 4
  // threads make 4 groups. The jobs read pending_, which must not change while they run; on an
  // early return the destructors of the std::async futures wait for the rest.
  Result<void> flush() {
    std::vector<std::future<Result<PackedChunk>>> jobs;
    for (std::size_t i = 0; i < pending_.size(); i += threads_) {
      jobs.clear();
      for (std::size_t j = i; j < std::min(pending_.size(), i + threads_); ++j) {
        jobs.push_back(
            std::async(std::launch::async, [this, j] { return pack_chunk(pending_[j], level_); }));
      }
      for (auto& job : jobs) {
        auto packed = KESTREL_TRY(job.get());
        KESTREL_TRY(append(packed.packed));
        index_.chunks.push_back(packed.record);
      }
    }
    pending_.clear();
    return {};
  }

  Result<void> append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return write_failure(path_, put < 0 ? errno : EIO);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
  }

  int fd_;
  fs::path path_;
  int level_;
  unsigned threads_;
  std::vector<std::vector<std::uint8_t>> pending_;
  StreamIndex index_;
  Sha256Builder hash_;
};

}  // namespace

Result<PackedStream> pack_stream(const fs::path& root, const std::vector<std::string>& entries,
                                 const fs::path& stream_file, int level, unsigned threads) {
  const int fd =
      ::open(stream_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return write_failure(stream_file, errno);
  }
  Packer packer(fd, stream_file, level, threads);
  ChunkingSink sink;
  sink.on_chunks = [&packer](auto& chunks) { return packer.add(chunks); };
  auto written = write_canonical_tar(root, entries, sink);
  if (written) {
    written = sink.finish();
  }
  auto packed = written ? packer.finish() : std::unexpected(written.error());
  // The descriptor is closed on success and failure alike, but a close error is reported only when
  // nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && packed) {
    return write_failure(stream_file, errno);
  }
  return packed;
}

Result<void> scan_chunks(const fs::path& root, const std::vector<std::string>& entries,
                         const ChunkVisitor& chunk, const SkippedMember& skipped) {
  ChunkingSink sink;
  sink.on_chunks = [&chunk](auto& chunks) -> Result<void> {
    for (const auto& bytes : chunks) {
      // The identity is the hash of the uncompressed bytes. The span points into the sink's list,
      // which is emptied after this callback, so a visitor must copy what it keeps.
      KESTREL_TRY(chunk(sha256_of(bytes), bytes));
    }
    return {};
  };
  KESTREL_TRY(write_canonical_tar(root, entries, sink, skipped));
  return sink.finish();
}

}  // namespace kestrel
