#include "app/feed_location.h"

#include <cstdlib>
#include <system_error>

#include "core/log.h"
#include "net/url.h"

namespace kestrel {

std::optional<std::string> feed_url_override(const std::optional<std::string>& argument,
                                             const std::optional<std::filesystem::path>& bundle_dir,
                                             std::string_view channel) {
  const std::string feed_file = std::string(channel) + "-mac.yml";
  std::string url;
  if (const char* env = std::getenv("FEED_URL")) {
    KLOG_INFO("kestrel", "get feed url from env: {}", redact_userinfo(env));
    url = env;
  }
  if (argument) {
    url = *argument;
  }
  if (url.empty() && bundle_dir) {
    const auto local = *bundle_dir / "application" / feed_file;
    std::error_code ec;
    const bool exists = std::filesystem::exists(local, ec);
    KLOG_INFO("kestrel", "check local yml path: {}, exist {}", local.string(), exists);
    if (exists) {
      url = local.string();
    }
  }
  if (!url.empty() && url.ends_with('/')) {
    url += feed_file;
  }
  if (url.empty()) {
    return std::nullopt;
  }
  return url;
}

}  // namespace kestrel
