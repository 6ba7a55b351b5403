#include "install/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "system/platform.h"
#include "system/process.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtil = "kestrel::util";

std::mutex g_override_mutex;
std::optional<fs::path> g_tool_override;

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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted(const fs::path& path) {
  return quoted(std::string_view(path.native()));
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quoted(std::string_view(items[i]));
  }
  out += ']';
  return out;
}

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

void set_archive_tool_override(std::optional<fs::path> tool) {
  std::lock_guard lock(g_override_mutex);
  g_tool_override = std::move(tool);
}

std::optional<fs::path> archive_tool_path() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_tool_override) {
      return g_tool_override;
    }
  }
  auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path()) {
    return std::nullopt;
  }
  fs::path beside = exe->parent_path() / "7z";
  std::error_code ec;
  if (fs::exists(beside, ec)) {
    return beside;
  }
  return fs::path("7z");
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
    std::error_code remove_ec;
    fs::remove(link, remove_ec);
    ++unsafe;
    if (!first) {
      first = fmt::format("unsafe symbolic link in archive: {} -> {} points outside {}",
                          link.lexically_relative(dir).string(), target.string(), dir.string());
    }
  }
  if (first) {
    return fail(unsafe == 1 ? *first : fmt::format("{} (and {} more)", *first, unsafe - 1));
  }
  return {};
}

Result<void> extract_with_progress(const std::string& archive, const std::string& dest,
                                   ExtractProgress& progress) {
  std::array<unsigned char, 4> magic{};
  {
    std::ifstream in(archive, std::ios::binary);
    if (!in) {
      return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
    }
    in.read(reinterpret_cast<char*>(magic.data()), magic.size());
    if (in.gcount() != static_cast<std::streamsize>(magic.size())) {
      if (in.bad()) {
        return fail("failed to read the archive header");
      }
      return fail("failed to fill whole buffer");
    }
  }
  constexpr std::array<unsigned char, 4> k7z{0x37, 0x7A, 0xBC, 0xAF};
  constexpr std::array<unsigned char, 4> kZip{0x50, 0x4B, 0x03, 0x04};
  if (magic == k7z || magic == kZip) {
    return extract_7z_with_progress(archive, dest, progress);
  }
  return fail("Unknown file format.");
}

Result<void> extract_7z_with_progress(const std::string& archive, const std::string& dest,
                                      ExtractProgress& /*progress*/) {
  auto tool = archive_tool_path();
  if (!tool) {
    return fail("failed to create `7z` binary command");
  }
  std::vector<std::string> argv{tool->string()};
  for (auto& arg : extract_arguments(archive, dest)) {
    argv.push_back(std::move(arg));
  }
  LinkSnapshot before = snapshot_links(dest);
  auto output = run_process(argv);
  if (!output) {
    KLOG_INFO(kUtil, "{}", output.error().text());
    return fail("exec 7z error");
  }
  KLOG_INFO(kUtil, "command exit status {}",
            exit_status_text(output->exit_code, output->term_signal));
  auto links = check_new_links(dest, before);
  if (!links) {
    return links;
  }
  // A damaged archive or a killed tool leaves a half-unpacked component; recording it as
  // installed would hide the damage until the application fails to start.
  if (auto failed = tool_failure(*output)) {
    return fail(*failed);
  }
  return {};
}

}  // namespace kestrel
