/*
 * Feeds a file's bytes to an OpenSSL digest in file order while several parts write it out of
 * order. The state shared by the parts is a front, hashed_, plus a start and a reach for each
 * part. written() records the reach, hashes the buffer if it touches the front, then lets
 * catch_up_locked() read back what lies ahead. result() catches up once more and finalises, so it
 * yields a checksum at most once. Once failed_ is set, it stays set and no result follows.
 */
#include "download/stream_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "download/resume.h"

namespace kestrel {

namespace {

constexpr std::size_t kReadSize = std::size_t{256} * 1024;
constexpr std::size_t kMaxDigestParts = ResumeJournal::kMaxParts;

std::string encode(const unsigned char* data, unsigned int size, bool base64) {
  if (base64) {
    // Base64 turns every 3 bytes, rounded up, into 4 characters: a 64-byte SHA-512 gives 4 * 22 =
    // 88. The NUL that EVP_EncodeBlock adds falls on the string's own terminator and is not
    // counted in n.
    std::string out(std::size_t{4} * ((size + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

struct StreamDigest::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

StreamDigest::StreamDigest(ChecksumKind kind, std::filesystem::path path,
                           std::vector<PartRange> ranges, const std::vector<std::uint64_t>& offsets)
    : ctx_(std::make_unique<Context>()),
      kind_(kind),
      path_(std::move(path)),
      starts_(kMaxDigestParts),
      reached_(kMaxDigestParts) {
  const bool fits = offsets.size() == ranges.size() && ranges.size() <= kMaxDigestParts;
  for (std::size_t i = 0; fits && i < offsets.size(); ++i) {
    starts_[i].store(ranges[i].start);
    reached_[i].store(offsets[i]);
  }
  // With lists that do not match or too many parts, no slot is in use and failed_ turns written()
  // into a no-op.
  parts_.store(fits ? ranges.size() : 0);
  const EVP_MD* md = kind_ == ChecksumKind::Md5Hex ? EVP_md5() : EVP_sha512();
  failed_ = kind_ == ChecksumKind::None || ctx_->md == nullptr ||
            EVP_DigestInit_ex(ctx_->md, md, nullptr) != 1 || !fits;
  if (!failed_) {
    std::lock_guard lock(mutex_);
    catch_up_locked();
  }
}

// Defaulted here, where Context is complete, because unique_ptr must be able to delete it.
StreamDigest::~StreamDigest() = default;

void StreamDigest::add_part(std::size_t part, std::uint64_t start) {
  std::lock_guard lock(mutex_);
  if (part >= kMaxDigestParts) {
    failed_ = true;
    return;
  }
  starts_[part].store(start);
  reached_[part].store(start);
  // The count is raised last, so a thread that sees the new part without the lock also finds its
  // start and reach.
  if (part + 1 > parts_.load()) {
    parts_.store(part + 1);
  }
}

void StreamDigest::written(std::size_t part, std::uint64_t offset, std::string_view data) {
  if (failed_ || part >= parts_.load()) {
    return;
  }
  // A part writes forward only.
  reached_[part].store(offset + data.size());
  if (offset > hashed_.load()) {
    return;  // ahead of the front: read back once the front gets here
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t hashed = hashed_.load();
  // The front may have moved while this thread waited for the lock, so it is checked again. With
  // offset 100, 50 bytes and the front at 120, the first 20 are skipped and 30 hashed.
  if (offset <= hashed && offset + data.size() > hashed) {
    const std::string_view fresh = data.substr(static_cast<std::size_t>(hashed - offset));
    if (EVP_DigestUpdate(ctx_->md, fresh.data(), fresh.size()) != 1) {
      failed_ = true;
      return;
    }
    hashed_.store(hashed + fresh.size());
  }
  catch_up_locked();
}

// Whatever a part wrote ahead of the front, once the front reaches it, is read back from the file.
void StreamDigest::catch_up_locked() {
  for (;;) {
    const std::uint64_t hashed = hashed_.load();
    std::uint64_t until = hashed;
    for (std::size_t i = 0; i < parts_.load(); ++i) {
      const std::uint64_t reached = reached_[i].load();
      // A part that starts at or before the front has no gap up to its reach. With the front at
      // 100, a part from 100 that reached 150 allows 50 bytes to be read back.
      if (starts_[i].load() <= hashed && reached > until) {
        until = reached;
      }
    }
    if (until == hashed || failed_) {
      return;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failed_ = true;
      return;
    }
    std::string buffer(kReadSize, '\0');
    for (std::uint64_t at = hashed; at < until && !failed_;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, until - at));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // Zero bytes means the file ends before a reach already reported, which counts as a failure.
      if (n <= 0 || EVP_DigestUpdate(ctx_->md, buffer.data(), static_cast<std::size_t>(n)) != 1) {
        failed_ = true;
        break;
      }
      at += static_cast<std::uint64_t>(n);
      hashed_.store(at);
    }
    ::close(fd);
  }
}

std::optional<std::string> StreamDigest::result(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  catch_up_locked();
  // An incomplete file returns before finalising, so the digest can still go on and be asked
  // again.
  if (failed_ || (size != 0 && hashed_.load() != size)) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &length) != 1) {
    return std::nullopt;
  }
  failed_ = true;  // finalised: a second result would be wrong
  return encode(digest, length, kind_ == ChecksumKind::Sha512Base64);
}

}  // namespace kestrel
