// What the signing verbs (sign, make --sign) share: the expiry option and writing <feed>.sig so
// that a reader sees the old signature file or the new one, never half of one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/error.h"
#include "feed/signature.h"

namespace kestrel::feed_tool {

inline constexpr int kDefaultExpiresDays = 90;
inline constexpr int kMaxExpiresDays = 3650;

// A whole number of days from 1 to kMaxExpiresDays.
inline std::optional<int> parse_expires_days(std::string_view text) {
  int days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size() || days < 1 || days > kMaxExpiresDays) {
    return std::nullopt;
  }
  return days;
}

inline std::filesystem::path signature_path(const std::filesystem::path& feed) {
  return std::filesystem::path(feed.string() + std::string(kSignatureSuffix));
}

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return std::move(bytes).str();
}

struct WrittenSignature {
  std::filesystem::path path;
  std::string expires;
};

// Puts `bytes` at `target` through a temporary file beside it, renamed over the target once it
// is whole and synced: a reader (or a web server) sees the old file or the new one, never half of
// one, and a failed write leaves the old file as it was. The error's detail is "{path}: {cause}".
inline Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  std::string temp = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return fail("cannot write " + target.string(), ErrorKind::permission,
                temp + ": " + std::strerror(errno));
  int err = 0;
  if (::fchmod(fd, 0644) != 0)
    err = errno;
  for (std::size_t done = 0; err == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
    err = errno;
  if (err == 0)
    return {};
  ::unlink(temp.c_str());
  return fail("cannot write " + target.string(), ErrorKind::permission,
              target.string() + ": " + std::strerror(err));
}

// Signs `feed_bytes` and puts the result at <feed>.sig (replace_file).
inline Result<WrittenSignature> write_signature(const std::filesystem::path& feed,
                                                std::string_view feed_bytes, const SigningKey& key,
                                                int expires_days) {
  const auto expires = std::chrono::system_clock::now() + std::chrono::days(expires_days);
  const auto text = KESTREL_TRY(sign_feed(feed_bytes, key, expires));
  const std::filesystem::path target = signature_path(feed);
  if (auto written = replace_file(target, text); !written)
    return fail("cannot write the signature", ErrorKind::permission, written.error().detail);
  return WrittenSignature{target, format_expiry(expires)};
}

}  // namespace kestrel::feed_tool
