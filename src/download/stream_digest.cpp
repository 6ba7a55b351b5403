#include "download/stream_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrel {

namespace {

constexpr std::size_t kReadSize = std::size_t{256} * 1024;

std::string encode(const unsigned char* data, unsigned int size, bool base64) {
  if (base64) {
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
      ranges_(std::move(ranges)),
      reached_(offsets) {
  const EVP_MD* md = kind_ == ChecksumKind::Md5Hex ? EVP_md5() : EVP_sha512();
  failed_ = kind_ == ChecksumKind::None || ctx_->md == nullptr ||
            EVP_DigestInit_ex(ctx_->md, md, nullptr) != 1 || reached_.size() != ranges_.size();
  if (!failed_) {
    std::lock_guard lock(mutex_);
    catch_up_locked();
  }
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::written(std::size_t part, std::uint64_t offset, std::string_view data) {
  std::lock_guard lock(mutex_);
  if (failed_ || part >= reached_.size()) {
    return;
  }
  reached_[part] = std::max(reached_[part], offset + data.size());
  if (offset <= hashed_ && offset + data.size() > hashed_) {
    const std::string_view fresh = data.substr(static_cast<std::size_t>(hashed_ - offset));
    if (EVP_DigestUpdate(ctx_->md, fresh.data(), fresh.size()) != 1) {
      failed_ = true;
      return;
    }
    hashed_ += fresh.size();
  }
  catch_up_locked();
}

// Whatever a part wrote ahead of the front, once the front reaches it, is read back from the file.
void StreamDigest::catch_up_locked() {
  for (;;) {
    std::uint64_t until = hashed_;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      if (ranges_[i].start <= hashed_ && reached_[i] > until) {
        until = reached_[i];
      }
    }
    if (until == hashed_ || failed_) {
      return;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failed_ = true;
      return;
    }
    std::string buffer(kReadSize, '\0');
    while (hashed_ < until && !failed_) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, until - hashed_));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(hashed_));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || EVP_DigestUpdate(ctx_->md, buffer.data(), static_cast<std::size_t>(n)) != 1) {
        failed_ = true;
        break;
      }
      hashed_ += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
}

std::optional<std::string> StreamDigest::result(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  catch_up_locked();
  if (failed_ || (size != 0 && hashed_ != size)) {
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
