#include "install/archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/escape.h"
#include "core/log.h"
#include "install/journal.h"
#include "system/disk.h"
#include "system/owned_files.h"
#include "system/platform.h"
#include "system/process.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtil = "kestrel::util";

std::optional<std::uint64_t> inode_of_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_ino);
}

// "dir/" and "dir" name the same folder; link paths are built from the form without the slash.
fs::path folder(const fs::path& dir) {
  fs::path out = dir.lexically_normal();
  return out.has_filename() || !out.has_parent_path() ? out : out.parent_path();
}

// Every symbolic link under dir, never descending through one.
std::vector<std::pair<fs::path, std::uint64_t>> links_under(const fs::path& raw_dir) {
  const fs::path dir = folder(raw_dir);
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      if (auto inode = inode_of_link(it->path())) {
        out.emplace_back(it->path(), *inode);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) {
      continue;  // the trailing empty element of "dir/"
    }
    if (p == path.end() || *p != *r) {
      return false;
    }
  }
  return true;
}

// Where the link finally points, following every further link; nothing for a loop or a chain
// too long to follow.
std::optional<fs::path> resolve_link(const fs::path& link) {
  fs::path current = link;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) {
      return std::nullopt;
    }
    fs::path next = target.is_absolute() ? target : current.parent_path() / target;
    // Resolves every existing link on the way; a dangling final link stays as it is.
    fs::path resolved = fs::weakly_canonical(next, ec);
    if (ec) {
      return std::nullopt;
    }
    if (!inode_of_link(resolved)) {
      return resolved;
    }
    current = resolved;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tool_failure(const ProcessOutput& output) {
  if (output.term_signal != 0) {
    return fmt::format("exec 7z error, ended by signal {}", output.term_signal);
  }
  if (output.exit_code != 0) {
    return fmt::format("exec 7z error, error code Some({})", output.exit_code);
  }
  return std::nullopt;
}

std::string exit_status_text(int exit_code, int term_signal) {
  if (term_signal != 0) {
    return "None";
  }
  return fmt::format("Some({})", exit_code);
}

ArchiveTool default_archive_tool() {
  auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path()) {
    return ArchiveTool{};
  }
  fs::path beside = exe->parent_path() / "7z";
  std::error_code ec;
  if (fs::exists(beside, ec)) {
    return ArchiveTool{beside};
  }
  return ArchiveTool{fs::path("7z")};
}

std::vector<std::string> extract_arguments(const std::string& archive, const std::string& dest) {
  return {"x", "-y", archive, "-o" + dest, "-snld20"};
}

bool LinkSnapshot::contains(const fs::path& path, std::uint64_t inode) const {
  return std::binary_search(links.begin(), links.end(), std::make_pair(path, inode));
}

LinkSnapshot snapshot_links(const fs::path& dir) {
  return LinkSnapshot{links_under(dir)};
}

Result<void> check_new_links(const fs::path& raw_dir, const LinkSnapshot& before) {
  const fs::path dir = folder(raw_dir);
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) {
    return fail(fmt::format("cannot check the links of {}: {}", quoted(dir), ec.message()));
  }
  std::optional<std::string> first;
  std::size_t unsafe = 0;
  for (const auto& [link, inode] : links_under(dir)) {
    if (before.contains(link, inode)) {
      continue;
    }
    auto resolved = resolve_link(link);
    if (resolved && is_within(*resolved, root)) {
      continue;
    }
    std::error_code read_ec;
    fs::path target = fs::read_symlink(link, read_ec);
    KLOG_WARN(kUtil, "removing symbolic link {} -> {}: it points outside {}", quoted(link),
              quoted(target), quoted(dir));
    // The extraction fails either way, and its staging folder goes with whatever stays here.
    (void)remove_owned(link, dir);
    ++unsafe;
    if (!first) {
      first = fmt::format("unsafe symbolic link in archive: {} -> {} points outside {}",
                          link.lexically_relative(dir).string(), target.string(), dir.string());
    }
  }
  if (first) {
    return fail(unsafe == 1 ? *first : fmt::format("{} (and {} more)", *first, unsafe - 1),
                ErrorKind::archive, *first);
  }
  return {};
}

namespace {

// Locates and runs the tool; the one place where it is started.
Result<ProcessOutput> start_tool(const ArchiveTool& tool, std::span<const std::string> args,
                                 std::string_view target, std::string_view locate_error) {
  if (!tool.program) {
    return fail(std::string(locate_error), ErrorKind::archive,
                "the installer's own folder cannot be determined");
  }
  std::vector<std::string> argv{tool.program->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.stop = tool.stop;
  auto output = run_process(argv, options);
  if (!output) {
    KLOG_INFO(target, "{}", output.error().text());
    return fail("exec 7z error", ErrorKind::archive,
                fmt::format("{}: {}", tool.program->string(), output.error().text()));
  }
  return output;
}

}  // namespace

Result<ProcessOutput> run_archive_tool(const ArchiveTool& tool, std::span<const std::string> args,
                                       std::string_view target, std::string_view locate_error) {
  auto output = start_tool(tool, args, target, locate_error);
  if (output) {
    KLOG_INFO(target, "command exit status {}",
              exit_status_text(output->exit_code, output->term_signal));
    if (output->stopped) {
      return fail("the installation was cancelled", ErrorKind::cancelled,
                  "the installation was cancelled: the archive tool was stopped");
    }
  }
  return output;
}

std::string tool_error_line(const ProcessOutput& output) {
  auto lines_of = [](const std::string& raw) {
    std::vector<std::string> lines;
    std::string text = utf8_lossy(raw);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? end : end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
      }
      if (!line.empty()) {
        lines.push_back(std::move(line));
      }
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    return lines;
  };
  const auto err = lines_of(output.err);
  const auto out = lines_of(output.out);
  for (const auto* lines : {&err, &out}) {
    for (const auto& line : *lines) {
      if (line.starts_with("ERROR") || line.find("Can not open") != std::string::npos ||
          line.find("Data Error") != std::string::npos ||
          line.find("Unexpected end") != std::string::npos) {
        return line;
      }
    }
  }
  if (!err.empty()) {
    return err.back();
  }
  return out.empty() ? std::string() : out.back();
}

ErrorKind unpack_failure_kind(const ProcessOutput& output) {
  for (const std::string* text : {&output.err, &output.out}) {
    if (text->find("No space left on device") != std::string::npos ||
        text->find("Disk quota exceeded") != std::string::npos ||
        text->find("errno=28 ") != std::string::npos ||
        text->find("errno=122 ") != std::string::npos) {
      return ErrorKind::disk_full;
    }
  }
  return ErrorKind::archive;
}

Result<std::uint64_t> archive_unpacked_size(const ArchiveTool& tool, const fs::path& archive) {
  const std::vector<std::string> args{"l", "-slt", archive.string()};
  const auto output =
      KESTREL_TRY(start_tool(tool, args, kUtil, "failed to create `7z` binary command"));
  if (auto failed = tool_failure(output)) {
    return fail(*failed, ErrorKind::archive, tool_error_line(output));
  }
  // Entries follow the "----------" line; the archive's own header above it has "Physical
  // Size" and "Headers Size" but never a bare "Size".
  std::uint64_t total = 0;
  bool in_entries = false;
  const std::string text = output.out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line == "----------") {
      in_entries = true;
    } else if (in_entries && line.starts_with("Size = ")) {
      std::uint64_t size = 0;
      for (char c : line.substr(7)) {
        if (c < '0' || c > '9') {
          break;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        size = size > (UINT64_MAX - digit) / 10 ? UINT64_MAX : size * 10 + digit;
      }
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return total;
}

Result<void> check_room_to_unpack(const ArchiveTool& tool, const fs::path& archive,
                                  const fs::path& dest) {
  auto size = archive_unpacked_size(tool, archive);
  if (!size) {
    // A damaged archive fails the unpacking itself, into a staging folder, with the tool's own
    // report; there is nothing to measure here.
    KLOG_WARN(kUtil, "cannot list {}: {}", quoted(archive), size.error().detail);
    return {};
  }
  if (auto room = check_free_space(dest, *size); !room) {
    KLOG_WARN(kUtil, "not enough room to unpack {} into {}: {}", quoted(archive), quoted(dest),
              room.error().detail);
    return room;
  }
  return {};
}

Result<void> extract_archive(const ArchiveTool& tool, const std::string& archive,
                             const std::string& dest) {
  std::array<unsigned char, 4> magic{};
  {
    std::ifstream in(archive, std::ios::binary);
    if (!in) {
      const int err = errno;
      return fail(fmt::format("{} (os error {})", std::strerror(err), err),
                  error_kind_of_errno(err), archive);
    }
    in.read(reinterpret_cast<char*>(magic.data()), magic.size());
    if (in.gcount() != static_cast<std::streamsize>(magic.size())) {
      if (in.bad()) {
        return fail("failed to read the archive header", ErrorKind::archive, archive);
      }
      return fail("failed to fill whole buffer", ErrorKind::archive,
                  archive + " is shorter than an archive header");
    }
  }
  constexpr std::array<unsigned char, 4> k7z{0x37, 0x7A, 0xBC, 0xAF};
  constexpr std::array<unsigned char, 4> kZip{0x50, 0x4B, 0x03, 0x04};
  if (magic != k7z && magic != kZip) {
    return fail("Unknown file format.", ErrorKind::archive,
                archive + " is neither a 7z nor a ZIP archive");
  }
  KESTREL_TRY(check_room_to_unpack(tool, archive, dest));
  return extract_7z(tool, archive, dest);
}

Result<void> extract_7z(const ArchiveTool& tool, const std::string& archive,
                        const std::string& dest) {
  LinkSnapshot before = snapshot_links(dest);
  const auto output = KESTREL_TRY(run_archive_tool(tool, extract_arguments(archive, dest), kUtil,
                                                   "failed to create `7z` binary command"));
  KESTREL_TRY(check_new_links(dest, before));
  // A damaged archive or a killed tool leaves a half-unpacked component; recording it as
  // installed would hide the damage until the application fails to start. A disk that filled
  // up (bytes or inodes) is the user's to free, not the archive's fault.
  if (auto failed = tool_failure(output)) {
    return fail(*failed, unpack_failure_kind(output), tool_error_line(output));
  }
  return {};
}

Result<std::vector<std::string>> top_level_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) {
    return fail(fmt::format("cannot read the folder {}: {}", quoted(dir), ec.message()),
                error_kind_of_errno(ec.value()), dir.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A staging folder is made under this name, locked, then renamed: a sweep never takes a folder
// whose owner has not locked it yet.
constexpr std::string_view kClaimPrefix = ".kestrel-claim-";

// The owner lock of a staging folder, taken without waiting: the descriptor, or -1 when another
// process holds it (or it cannot be opened).
int try_lock_staging(const fs::path& folder, bool create) {
  auto fd = open_regular_for_writing(folder / kStagingLock, O_RDWR | (create ? O_CREAT : 0));
  if (!fd) {
    return -1;
  }
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      ::close(*fd);
      return -1;
    }
  }
  return *fd;
}

// A claim folder that stays is one no sweep looks at: it is logged for the user to remove.
void drop_claim(const fs::path& claimed, const fs::path& parent) {
  if (auto removed = remove_owned(claimed, parent); !removed) {
    KLOG_WARN(kUtil, "{}: {}", removed.error().text(), removed.error().detail);
  }
}

Error staging_error(const std::string& pattern, int err) {
  return Error(fmt::format("Could not create directory {}: {}", pattern, std::strerror(err)),
               error_kind_of_errno(err), fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace

Result<StagingDir> make_staging_dir(const fs::path& parent, std::string_view prefix) {
  // Made under a name no sweep looks at, locked, then given its real name.
  std::string claim = (parent / (std::string(kClaimPrefix) + "XXXXXX")).string();
  if (::mkdtemp(claim.data()) == nullptr) {
    return fail(staging_error(claim, errno));
  }
  const fs::path claimed(claim);
  const int lock = try_lock_staging(claimed, true);
  if (lock < 0) {
    const int err = errno != 0 ? errno : EIO;
    drop_claim(claimed, parent);
    return fail(staging_error(claim, err));
  }
  const std::string suffix = claimed.filename().string().substr(kClaimPrefix.size());
  const fs::path named = parent / (std::string(prefix) + suffix);
  // rename(2) would replace an empty folder of that name: one left by an earlier run stays.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(named, ec))) {
    ::close(lock);
    drop_claim(claimed, parent);
    return fail(staging_error(named.string(), EEXIST));
  }
  if (::rename(claimed.c_str(), named.c_str()) != 0) {
    const int err = errno;
    ::close(lock);
    drop_claim(claimed, parent);
    return fail(staging_error(named.string(), err));
  }
  return StagingDir(named, lock);
}

Result<UnpackedStaging> stage_unpacked(
    const fs::path& parent, const std::function<Result<void>(const fs::path& unpacked)>& unpack) {
  UnpackedStaging out{KESTREL_TRY(make_staging_dir(parent, kStagingPrefix)), {}};
  out.unpacked = out.folder.path() / "unpacked";
  std::error_code ec;
  fs::create_directory(out.unpacked, ec);
  if (ec) {
    return fail(ec.message(), error_kind_of_errno(ec.value()), out.unpacked.string());
  }
  KESTREL_TRY(unpack(out.unpacked));
  // Only now is what the folder holds whole and checked: a recovery moves in nothing else.
  KESTREL_TRY(write_file_atomically(out.folder.path() / kStagedMark, ""));
  return out;
}

namespace {

// A claim lives for the moment between its creation and taking its lock; one without a lock that
// is older than this was left by an installer killed in that moment.
constexpr auto kOrphanClaimAge = std::chrono::hours(1);

bool is_old(const fs::path& folder) {
  std::error_code ec;
  const auto written = fs::last_write_time(folder, ec);
  return !ec && fs::file_time_type::clock::now() - written > kOrphanClaimAge;
}

// A commit marker names its journal: the folder is that commit's only while the journal is there
// (a journal moved aside as damaged leaves its folders to the sweep). A marker that names nothing
// (an older build's) or cannot be read keeps the folder, as before.
bool commit_still_owns(const fs::path& marker) {
  const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  std::array<char, 4096> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) {
    return true;
  }
  const std::string journal(buffer.data(), static_cast<std::size_t>(n));
  struct stat st {};
  if (!journal.starts_with('/') || ::lstat(journal.c_str(), &st) == 0) {
    return true;
  }
  return errno != ENOENT && errno != ENOTDIR;
}

// Takes a leftover folder's owner lock: the descriptor, -1 when there is no lock to take, or
// nullopt when the folder must stay (a live installer or an unfinished commit owns it).
std::optional<int> take_leftover(const fs::path& folder, bool claim) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / kCommitMarker, ec)) &&
      commit_still_owns(folder / kCommitMarker)) {
    KLOG_INFO(kUtil, "keeping {}: an unfinished installation owns it", quoted(folder));
    return std::nullopt;
  }
  const bool has_lock = fs::exists(fs::symlink_status(folder / kStagingLock, ec));
  if (!has_lock) {
    if (claim && !is_old(folder)) {
      return std::nullopt;
    }
    return -1;
  }
  const int lock = try_lock_staging(folder, false);
  if (lock < 0) {
    KLOG_INFO(kUtil, "keeping {}: another installer is using it", quoted(folder));
    return std::nullopt;
  }
  return lock;
}

}  // namespace

void remove_stale_staging(const fs::path& parent, std::string_view prefix) {
  auto entries = top_level_entries(parent);
  if (!entries) {
    // Nothing can be swept; the run goes on, and its own staging folders have new names.
    KLOG_WARN(kUtil, "{}", entries.error().text());
    return;
  }
  for (const auto& name : *entries) {
    const bool claim = name.starts_with(kClaimPrefix);
    if (!claim && !name.starts_with(prefix)) {
      continue;
    }
    const fs::path folder = parent / name;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
      continue;
    }
    const auto lock = take_leftover(folder, claim);
    if (!lock) {
      continue;
    }
    KLOG_INFO(kUtil, "removing a staging folder left by an earlier run: {}", quoted(folder));
    if (auto removed = remove_owned(folder, parent); !removed) {
      KLOG_WARN(kUtil, "{}: {}", removed.error().text(), removed.error().detail);
    }
    if (*lock >= 0) {
      ::close(*lock);
    }
  }
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(other.lock_fd_), released_(other.released_) {
  other.path_.clear();
  other.lock_fd_ = -1;
}

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    lock_fd_ = other.lock_fd_;
    released_ = other.released_;
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  return *this;
}

void StagingDir::reset() {
  if (!path_.empty() && !released_) {
    // What stays is unlocked from here on, so the next run's stale staging sweep removes it.
    (void)remove_owned(path_, path_.parent_path());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
  }
  path_.clear();
  lock_fd_ = -1;
}

StagingDir::~StagingDir() {
  reset();
}

}  // namespace kestrel
