// The product description of one installation run, built by the install command from the page's
// arguments (and the feed address override) and read by run_install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

struct AppInfo {
  std::string business;  // business family; only used for the fallback feed address
  std::string product;   // only used for the fallback feed address
  std::string name;      // display name: "{name}.app" and the product data directory
  std::string app_id;    // names the component directory
  std::string brand;     // only used for the fallback feed address
  std::string feed_url;  // "http..." for an online run, otherwise a local feed file
  // The folder that receives "{name}.app" (an absolute, normalised path chosen on the setup view
  // or recorded by an earlier run); absent: "{home}/Applications".
  std::optional<std::filesystem::path> install_dir = std::nullopt;
  // Run in full even when the feed names exactly what is installed (a repair).
  bool reinstall = false;
};

}  // namespace kestrel
