#include "app/install_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "system/owned_files.h"

namespace kestrel {
namespace fs = std::filesystem;

namespace {

bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string bundle_name(std::string_view name) {
  return std::string(name) + ".app";
}

Error location_error(std::string text, const fs::path& path) {
  return Error(std::move(text), ErrorKind::permission, path.string());
}

}  // namespace

Result<fs::path> bundle_path_for(std::string_view install_dir, std::string_view name) {
  if (!plain_component(name)) {
    return fail("Invalid application name", ErrorKind::internal, std::string(name));
  }
  if (install_dir.find('\0') != std::string_view::npos || !is_valid_utf8(install_dir)) {
    return fail("Invalid installation folder", ErrorKind::permission, utf8_lossy(install_dir));
  }
  const fs::path dir(install_dir);
  if (!dir.is_absolute()) {
    return fail(location_error("Invalid installation folder", dir));
  }
  fs::path bundle = dir.lexically_normal();
  // "/Apps/" normalises to "/Apps/" with an empty last component; drop it.
  if (!bundle.has_filename()) {
    bundle = bundle.parent_path();
  }
  if (bundle.filename() != bundle_name(name)) {
    bundle /= bundle_name(name);
  }
  return bundle;
}

std::optional<fs::path> recorded_bundle_path(const fs::path& data_dir, std::string_view name) {
  std::ifstream in(data_dir / kInstallLocationFile, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object() || !record.contains("installDir") || !record["installDir"].is_string()) {
    return std::nullopt;
  }
  const std::string value = record["installDir"].get<std::string>();
  auto bundle = bundle_path_for(value, name);
  // Only a record of a bundle path, not a folder that bundle_path_for would extend.
  if (!bundle || fs::path(value).lexically_normal() != *bundle) {
    return std::nullopt;
  }
  return *bundle;
}

fs::path default_bundle_path(const fs::path& home, const std::optional<fs::path>& data_dir,
                             std::string_view name) {
  if (data_dir) {
    if (auto recorded = recorded_bundle_path(*data_dir, name)) {
      return *recorded;
    }
  }
  return fs::path(home.string() + "/Applications/" + bundle_name(name));
}

Result<void> record_bundle_path(const fs::path& data_dir, const fs::path& bundle) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    return fail(
        location_error("Could not record the installation folder: " + ec.message(), data_dir));
  }
  const std::string text = nlohmann::ordered_json{{"installDir", bundle.string()}}.dump(
                               -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                           "\n";
  const fs::path target = data_dir / kInstallLocationFile;
  std::string temp = (data_dir / ("." + std::string(kInstallLocationFile) + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return fail(location_error(
        "Could not record the installation folder: " + std::string(std::strerror(errno)),
        data_dir));
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  const int write_errno = errno;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(ok ? errno : write_errno);
    // Best effort: a hidden temporary file left behind harms nothing; the failure that matters
    // is the one returned.
    (void)remove_owned(temp, data_dir);
    return fail(location_error("Could not record the installation folder: " + reason, target));
  }
  return {};
}

Result<fs::path> create_desktop_shortcut(const fs::path& home, const fs::path& bundle) {
  if (home.empty()) {
    return fail("No home folder for the Desktop shortcut", ErrorKind::permission);
  }
  const fs::path desktop = home / "Desktop";
  std::error_code ec;
  fs::create_directories(desktop, ec);
  if (ec) {
    return fail(location_error("Could not create the Desktop folder: " + ec.message(), desktop));
  }
  const fs::path link = desktop / bundle.filename();
  const auto status = fs::symlink_status(link, ec);
  if (!ec && fs::exists(status)) {
    const bool ours =
        fs::is_symlink(status) && fs::read_symlink(link, ec).filename() == bundle.filename() && !ec;
    if (!ours) {
      return fail(Error("Something else is already on the Desktop under that name",
                        ErrorKind::permission, link.string()));
    }
  }
  // A new link under a temporary name, renamed over the old one: never a moment without a link,
  // and rename replaces a link itself, not what it points to.
  const fs::path temp = desktop / ("." + bundle.filename().string() + ".kestrel-link");
  if (fs::is_symlink(fs::symlink_status(temp, ec))) {
    // A leftover of ours; anything else there stays. Should it stay, the link below fails and
    // says so.
    (void)remove_owned(temp, desktop);
  }
  fs::create_symlink(bundle, temp, ec);
  if (ec) {
    return fail(location_error("Could not create the Desktop shortcut: " + ec.message(), link));
  }
  fs::rename(temp, link, ec);
  if (ec) {
    const std::string reason = ec.message();
    // Best effort: a link left behind is hidden and replaced by the next run; the failure that
    // matters is the one returned.
    (void)remove_owned(temp, desktop);
    return fail(location_error("Could not create the Desktop shortcut: " + reason, link));
  }
  return link;
}

}  // namespace kestrel
