#include "install/components.h"

#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "install/archive.h"
#include "install/events.h"
#include "system/disk.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

Error io_error(const std::error_code& ec, const fs::path& where) {
  return Error(io_error_text(ec), error_kind_of_errno(ec.value()),
               fmt::format("{}: {}", where.string(), io_error_text(ec)));
}

bool is_single_folder_name(std::string_view role) {
  return !role.empty() && role != "." && role != ".." && role.find('/') == std::string_view::npos &&
         role.find('\0') == std::string_view::npos;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Puts `fresh` where `target` is: the old one is moved aside into `aside` first and deleted only
// once the new one is in place, so a failure at any point leaves one of the two whole.
Result<void> replace_folder(const fs::path& fresh, const fs::path& target, const fs::path& aside) {
  std::error_code ec;
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    KLOG_DEBUG(kTarget, "removing old component dir: {}", target.filename().string());
    fs::rename(target, aside, ec);
    if (ec) {
      return fail(io_error(ec, target));
    }
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code back;
    if (had_old) {
      fs::rename(aside, target, back);
    }
    return fail(io_error(ec, target));
  }
  if (had_old) {
    fs::remove_all(aside, ec);  // best effort: the staging folder goes anyway
  }
  return {};
}

// One component: unpacked into its own staging folder beside the others; only what its role owns
// leaves that folder.
Result<void> install_one(const LocalComponent& component, const fs::path& dir) {
  const std::string archive = fs::path(*component.path).string();
  auto made = make_staging_dir(dir, kComponentStagingPrefix);
  if (!made) {
    return std::unexpected(made.error());
  }
  StagingDir staging(*made);
  KLOG_INFO(kTarget, "Extracting file: {} to {}", archive, quoted(dir));
  if (auto extracted = extract_archive(archive, staging.path().string()); !extracted) {
    KLOG_INFO(kTarget, "Failed to extract file: {}", extracted.error().text());
    return extracted;
  }
  const bool node_modules = component.role == "node_modules";
  const fs::path folder = staging.path() / component.role;
  const fs::path asar_tmp = staging.path() / "node_modules.asar_tmp";
  const bool has_folder = is_real_dir(folder);
  const bool has_asar = node_modules && is_real_file(asar_tmp);
  for (const auto& name : top_level_entries(staging.path())) {
    if (name == component.role && has_folder) {
      continue;
    }
    if (name == "node_modules.asar_tmp" && has_asar) {
      continue;
    }
    KLOG_WARN(kTarget, "dropping {} from the {} archive: it is not the component's own folder",
              quoted(std::string_view(name)), component.role);
  }
  if (!has_folder && !has_asar) {
    const std::string expected = node_modules
                                     ? "a folder node_modules or a file node_modules.asar_tmp"
                                     : fmt::format("a folder {}", component.role);
    return fail(
        fmt::format("the {} archive does not hold {}", component.role, expected),
        ErrorKind::archive,
        fmt::format("{} holds {}", archive, quoted_list(top_level_entries(staging.path()))));
  }
  if (has_folder) {
    // Links were checked against the staging folder; the folder itself is what stays.
    if (auto links = check_new_links(folder, LinkSnapshot{}); !links) {
      return links;
    }
    if (auto replaced = replace_folder(folder, dir / component.role, staging.path() / ".previous");
        !replaced) {
      return replaced;
    }
  }
  if (has_asar) {
    KLOG_DEBUG(kTarget, "rename node_modules.asar_tmp to node_modules.asar");
    std::error_code ec;
    // rename(2) replaces the file in one step: the old one stays until the new one is there.
    fs::rename(asar_tmp, dir / "node_modules.asar", ec);
    if (ec) {
      return fail(io_error(ec, dir / "node_modules.asar"));
    }
  }
  return {};
}

}  // namespace

Result<void> install_components(std::span<const LocalComponent> components, const fs::path& dir,
                                AppHandle& app, std::vector<LocalComponent>* installed) {
  remove_stale_staging(dir, kComponentStagingPrefix);
  if (components.empty()) {
    return {};
  }
  std::uint64_t total = 0;
  for (const auto& component : components) {
    total += component.size;
  }
  std::uint64_t done = 0;
  constexpr double kScale = 90.0;

  for (const auto& component : components) {
    emit_state(app, InstallState::Installing, component.role, percentage(done, total, kScale),
               total);

    if (!is_single_folder_name(component.role) || component.role == "installer-cache" ||
        component.role.starts_with(".")) {
      return fail(fmt::format("invalid component role {}: it must be a single folder name",
                              quoted(std::string_view(component.role))),
                  ErrorKind::archive, component.role);
    }
    if (!component.path) {
      return fail(fmt::format("component {} was not downloaded", component.role),
                  ErrorKind::internal);
    }
    if (auto installed = install_one(component, dir); !installed) {
      return installed;
    }
    if (installed != nullptr) {
      installed->push_back(component);
    }
    done += component.size;
    KLOG_DEBUG(kTarget, "Extracted file");
    std::error_code ec;
    if (fs::remove(*component.path, ec)) {
      KLOG_DEBUG(kTarget, "Removed zip file");
    }
  }
  return {};
}

}  // namespace kestrel
