#include "install/components.h"

#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "install/archive.h"
#include "install/events.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrel";

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool is_single_folder_name(std::string_view role) {
  return !role.empty() && role != "." && role != ".." && role.find('/') == std::string_view::npos &&
         role.find('\0') == std::string_view::npos;
}

}  // namespace

Result<void> install_components(std::span<const LocalComponent> components, const fs::path& dir,
                                AppHandle& app) {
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

    if (!is_single_folder_name(component.role)) {
      return fail(fmt::format("invalid component role {}: it must be a single folder name",
                              quoted(std::string_view(component.role))));
    }
    if (!component.path) {
      return fail(fmt::format("component {} was not downloaded", component.role));
    }
    const fs::path target = dir / component.role;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      KLOG_DEBUG(kTarget, "removing old component dir: {}", component.role);
      fs::remove_all(target, ec);
      if (ec) {
        return fail(io_error_text(ec));
      }
    }

    const std::string archive = fs::path(*component.path).string();
    KLOG_INFO(kTarget, "Extracting file: {} to {}", archive, quoted(dir));
    ExtractProgress progress{done, total, kScale, component.role, &app};
    if (auto extracted = extract_with_progress(archive, dir.string(), progress); !extracted) {
      KLOG_INFO(kTarget, "Failed to extract file: {}", extracted.error().text());
      return extracted;
    }
    done += component.size;
    KLOG_DEBUG(kTarget, "Extracted file");
    if (fs::remove(archive, ec)) {
      KLOG_DEBUG(kTarget, "Removed zip file");
    }

    if (component.role == "node_modules") {
      const fs::path tmp = dir / "node_modules.asar_tmp";
      if (fs::exists(fs::symlink_status(tmp, ec))) {
        KLOG_DEBUG(kTarget, "rename node_modules.asar_tmp to node_modules.asar");
        fs::rename(tmp, dir / "node_modules.asar", ec);
        if (ec) {
          return fail(io_error_text(ec));
        }
      }
    }
  }
  return {};
}

}  // namespace kestrel
