/*
 * Hashes files through OpenSSL and writes the digest as hexadecimal or Base64 text. digest_file
 * does the work for both algorithms, feeding the file block by block so its size does not matter
 * to memory use. compute_checksum lets the expected value pick algorithm and text form, and turns
 * a failure into an empty string, which cannot equal a non-empty expected value.
 */
#include "download/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace kestrel {

namespace {

// Large reads keep the system-call cost far below the digest's own.
constexpr std::size_t kReadSize = std::size_t{256} * 1024;

std::string to_hex(const unsigned char* data, unsigned int size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string to_base64(const unsigned char* data, unsigned int size) {
  // Four characters per started group of three bytes: 16 bytes give 24, 64 give 88.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(std::size_t{4} * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> digest_file(const std::filesystem::path& path, const EVP_MD* md,
                                bool as_base64) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(err)));
  }
  // Closes the descriptor on each return below, early failures included.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return fail("cannot start a digest");
  }
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so nothing is lost by reading again.
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) {
      break;
    }
    // A read may return less than a full buffer, so only the n bytes just read are hashed.
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return fail("digest update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return fail("digest final failed");
  }
  return as_base64 ? to_base64(digest, size) : to_hex(digest, size);
}

}  // namespace

Result<std::string> calc_md5(const std::filesystem::path& path, bool as_base64) {
  return digest_file(path, EVP_md5(), as_base64);
}

Result<std::string> calc_sha512(const std::filesystem::path& path, bool as_base64) {
  return digest_file(path, EVP_sha512(), as_base64);
}

ChecksumKind checksum_kind(std::string_view expected) {
  if (expected.empty()) {
    return ChecksumKind::None;
  }
  // Length alone decides and the characters are not looked at: a 64-character value is taken as
  // SHA-512 too, and cannot match the 88 characters computed for it.
  return expected.size() == 32 ? ChecksumKind::Md5Hex : ChecksumKind::Sha512Base64;
}

std::string compute_checksum(const std::filesystem::path& path, std::string_view expected) {
  Result<std::string> sum;
  switch (checksum_kind(expected)) {
    case ChecksumKind::None:
      return {};
    case ChecksumKind::Md5Hex:
      sum = calc_md5(path, false);
      break;
    case ChecksumKind::Sha512Base64:
      sum = calc_sha512(path, true);
      break;
  }
  // The reason for a failure is dropped here; calc_md5 and calc_sha512 return it.
  return sum ? *sum : std::string();
}

}  // namespace kestrel
