#include "stream/seeds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "core/log.h"
#include "stream/chunk_codec.h"
#include "stream/pack.h"
#include "system/owned_files.h"

namespace kestrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "kestrel::stream";

}  // namespace

SeedSpool::SeedSpool(fs::path file, int fd, const StreamIndex& index)
    : file_(std::move(file)), fd_(fd), index_(index), where_(index.chunks.size()) {}

SeedSpool::~SeedSpool() {
  ::close(fd_);
  (void)remove_owned(file_, file_.parent_path());  // a leftover spool is swept with the cache
}

Result<std::unique_ptr<SeedSpool>> SeedSpool::gather(const std::vector<SeedTree>& seeds,
                                                     const StreamIndex& index,
                                                     const std::vector<bool>& wanted,
                                                     const fs::path& spool_file) {
  const int fd = KESTREL_TRY(open_regular_for_writing(spool_file, O_RDWR | O_CREAT | O_TRUNC));
  std::unique_ptr<SeedSpool> spool(new SeedSpool(spool_file, fd, index));
  std::map<Sha256, std::vector<std::size_t>> needed;  // identity -> the chunks that hold it
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    if (wanted[i]) {
      needed[index.chunks[i].id].push_back(i);
    }
  }
  std::uint64_t end = 0;
  for (const SeedTree& seed : seeds) {
    if (needed.empty()) {
      break;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(seed.root / seed.entries.front(), ec))) {
      continue;
    }
    auto scanned = scan_chunks(
        seed.root, seed.entries,
        [&](const Sha256& id, std::span<const std::uint8_t> bytes) -> Result<void> {
          auto found = needed.find(id);
          if (found == needed.end()) {
            return {};
          }
          const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(end));
          if (put != static_cast<ssize_t>(bytes.size())) {
            return fail("The seed spool could not be written", ErrorKind::disk_full,
                        std::error_code(errno, std::generic_category()).message());
          }
          for (std::size_t chunk : found->second) {
            spool->where_[chunk] = Place{end, static_cast<std::uint32_t>(bytes.size())};
            spool->bytes_ += bytes.size();
          }
          end += bytes.size();
          needed.erase(found);
          return {};
        });
    if (!scanned) {
      if (scanned.error().kind == ErrorKind::disk_full) {
        return std::unexpected(scanned.error());
      }
      KLOG_WARN(kTarget, "seed {} passed over: {}", (seed.root / seed.entries.front()).string(),
                scanned.error().detail);
    }
  }
  return spool;
}

std::optional<std::vector<std::uint8_t>> SeedSpool::take(std::size_t chunk) const {
  if (!where_[chunk]) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(where_[chunk]->size);
  const ssize_t got =
      ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(where_[chunk]->offset));
  if (got != static_cast<ssize_t>(bytes.size()) || !matches_chunk(index_.chunks[chunk], bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace kestrel
