#include "system/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/utf8.h"
#include "system/owned_files.h"
#include "system/platform.h"

namespace kestrel {
namespace {

constexpr const char* kTarget = "kestrel::util";

// "Exists" in the sense of the contract: stat() succeeds, following symbolic links.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

bool is_uuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string make_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The OpenSSL generator only fails without an entropy source; the kernel's is the same one.
    std::random_device rd;
    for (auto& byte : b) {
      byte = static_cast<unsigned char>(rd());
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

namespace {

// The stored id's text: at most about 4 KiB of a regular file, read without following a link and
// without waiting on a FIFO (O_NONBLOCK: only a regular file is opened at all). Empty when it is
// anything else or cannot be read.
std::string read_id_file(const std::filesystem::path& file, const struct stat& link_st) {
  // Never through a link: a planted one would make the id any file this user can read.
  const int fd = S_ISREG(link_st.st_mode)
                     ? ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                     : -1;
  std::string text;
  if (fd < 0) {
    return text;
  }
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0 && text.size() < 4096) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A line end or blanks around the id (an editor, a copy) do not make it another device.
std::string_view without_blanks(std::string_view text) {
  const std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  return first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Makes room for a new id where an unusable one lies. A link is removed itself, never its
// target; a folder only when it is empty. What stays makes the write fail, and that is logged.
void discard_id_file(const std::filesystem::path& file, const struct stat& link_st) {
  if (S_ISDIR(link_st.st_mode)) {
    (void)::rmdir(file.c_str());
  } else {
    (void)remove_owned(file, file.parent_path());
  }
}

// Writes the id for later runs; a failure is logged and this run still uses it.
void store_machine_id(const std::filesystem::path& file, std::string_view id) {
  auto opened = open_regular_for_writing(file, O_CREAT | O_TRUNC);
  if (!opened) {
    KLOG_WARN(kTarget, "Failed to write machine ID to file: {}", opened.error().text());
    return;
  }
  const int fd = *opened;
  std::string_view rest = id;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      KLOG_WARN(kTarget, "Failed to write machine ID to file: {}", errno_text(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

std::string get_machine_id() {
  std::string fresh = make_uuid_v4();
  const char* home = std::getenv("HOME");
  // An empty HOME would put the file in the working directory; treat it as unset.
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) {
    return fresh;
  }
  const std::filesystem::path file = std::filesystem::path(home) / "Library" / "._LOCAL_GUID";
  struct stat link_st {};
  if (::lstat(file.c_str(), &link_st) == 0) {
    KLOG_INFO(kTarget, "read machine id from  {}", file.string());
    const std::string text = read_id_file(file, link_st);
    if (const std::string_view id = without_blanks(text); is_uuid(id)) {
      return std::string(id);
    }
    KLOG_WARN(kTarget, "machine id in {} is not a UUID; replacing it", file.string());
    discard_id_file(file, link_st);
  }
  KLOG_INFO(kTarget, "write machine id {} to {}", fresh, file.string());
  store_machine_id(file, fresh);
  return fresh;
}

std::filesystem::path get_home_path() {
  return platform::home_dir().value_or(std::filesystem::path());
}

Result<std::filesystem::path> get_appdata_dir(std::string_view name) {
  auto dir = platform::data_dir();
  if (!dir) {
    return fail("Could not find app data directory");
  }
  return *dir / std::string(name);
}

Result<std::filesystem::path> make_dir_exist(std::filesystem::path path) {
  if (metadata_readable(path)) {
    return path;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return fail("Could not create directory " + path.string() + ": " + ec.message());
  }
  return path;
}

bool is_dir_writable(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    return false;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 would give a negative number; 0 keeps the name well formed.
  const std::filesystem::path probe = path / (".writetest-" + std::to_string(ms < 0 ? 0 : ms));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  if (auto removed = remove_owned(probe, path); !removed) {
    KLOG_WARN(kTarget, "{}: {}", removed.error().text(), removed.error().detail);
  }
  return true;
}

std::optional<std::filesystem::path> app_bundle_dir_of(const std::filesystem::path& executable) {
  std::filesystem::path p = executable;
  for (int level = 0; level < 4; ++level) {
    if (!p.has_relative_path()) {
      return std::nullopt;  // already at the root: no level above
    }
    p = p.parent_path();
    if (p.empty()) {
      return std::nullopt;
    }
  }
  return p;
}

std::optional<std::filesystem::path> installer_dir_of(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      bundle.filename().string().ends_with(".app")) {
    return app_bundle_dir_of(executable);
  }
  if (macos.empty()) {
    return std::nullopt;
  }
  return macos;
}

std::optional<std::filesystem::path> get_app_bundle_dir() {
  auto exe = platform::current_exe();
  if (!exe) {
    return std::nullopt;
  }
  return installer_dir_of(*exe);
}

}  // namespace kestrel
