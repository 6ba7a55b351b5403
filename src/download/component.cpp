#include "download/component.h"

#include <system_error>

#include "core/log.h"
#include "core/settings.h"
#include "download/checksum.h"
#include "download/file_download.h"
#include "feed/retrieval.h"
#include "net/http_client.h"
#include "net/url.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel";
constexpr int kAttempts = 3;

// The role names the copy's file in the cache directory, so it must be a plain file name.
bool is_plain_file_name(std::string_view role) {
  return !role.empty() && role != "." && role != ".." && role.find('/') == std::string_view::npos;
}

// `url` with its host (and port, when `host` names one) replaced, as the URL "host" setter does.
Result<std::string> with_host(const Url& url, std::string_view host) {
  if (host.empty() || host.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos) {
    return fail("not a host name");
  }
  std::string text = std::string(url.scheme()) + "://" + std::string(host);
  // A host without a port keeps the address's own port, as the URL host setter does.
  const bool names_port = host.find(':') != std::string_view::npos && !host.ends_with(']');
  if (!names_port && url.port()) {
    text += ':';
    text += std::to_string(*url.port());
  }
  text += std::string(url.path());
  if (!url.query().empty()) {
    text += '?';
    text += url.query();
  }
  auto replaced = Url::parse(text);
  if (!replaced || replaced->scheme() != url.scheme()) {
    return fail("not a host name");
  }
  return replaced->href();
}

// The address of one main attempt. Both the feed's address and the version are sent in their
// percent-encoded form: a space or "#" in either would otherwise fail every attempt before any
// request is made.
std::string attempt_address(const Component& component) {
  return wire_address(component.url) + "?t=" + encode_query_value(component.version);
}

// Downloads are named after the address's last segment, lower-cased; a folder per role keeps two
// components whose names differ only in case (or not at all) from writing one file at once.
Result<std::filesystem::path> component_cache_dir(const std::filesystem::path& dir,
                                                  const Component& component) {
  if (!is_plain_file_name(component.role))
    return fail("role \"" + component.role + "\" is not a file name");
  const std::filesystem::path own = dir / component.role;
  std::error_code ec;
  std::filesystem::create_directories(own, ec);
  if (ec)
    return fail("cannot create " + own.string() + ": " + ec.message());
  return own;
}

void copy_offline(const Component& component, const std::filesystem::path& dir,
                  ProgressSender& progress, LocalComponent& result) {
  if (!is_plain_file_name(component.role)) {
    KLOG_INFO(kTarget, "copy {} error: role \"{}\" is not a file name", component.url,
              component.role);
    return;
  }
  const std::filesystem::path destination = dir / component.role;
  std::error_code ec;
  std::filesystem::copy_file(component.url, destination,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    KLOG_INFO(kTarget, "copy {} error: {}", component.url, ec.message());
    return;
  }
  KLOG_INFO(kTarget, "copy {} success", component.url);
  result.path = destination.string();
  progress.send({component.role, component.size});
}

}  // namespace

LocalComponent download_componment(Component component, std::filesystem::path dir,
                                   std::string alternate_feed_url, ProgressSender progress,
                                   const Settings& settings) {
  KLOG_INFO(kTarget, "start download component {} {}, url: {} md5: {}", component.role,
            component.version, component.url, component.md5);
  LocalComponent result{component.role, component.version, component.md5, std::nullopt,
                        component.size};
  auto finish = [&]() {
    KLOG_INFO(kTarget, "end download component {}", component.role);
    return result;
  };

  if (!component.url.starts_with("http")) {
    copy_offline(component, dir, progress, result);
    return finish();
  }

  auto client = create_http_client(settings, settings.component_timeout);
  if (!client) {
    KLOG_ERROR(kTarget, "Failed to build request client: {}", client.error().text());
    return finish();
  }
  const HttpClient& http = **client;
  const auto cache_dir = component_cache_dir(dir, component);
  if (!cache_dir) {
    KLOG_ERROR(kTarget, "Failed to download {}: {}", component.url, cache_dir.error().text());
    return finish();
  }
  const HttpHeaders no_headers;
  const std::string& role = component.role;
  std::string expected = component.md5;
  std::string previous_wrong;

  // Returns true when the file at `path` is the one expected (or nothing is expected).
  auto verified = [&](const std::string& path) {
    if (expected.empty()) {
      return true;
    }
    KLOG_DEBUG(kTarget, "download {} success, calc md5", role);
    const std::string computed = compute_checksum(path, expected);
    if (computed == expected) {
      return true;
    }
    KLOG_INFO(kTarget, "{} md5 not match: {} != {}", role, computed, expected);
    return false;
  };

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    KLOG_DEBUG(kTarget, "try download {}/3 {}", attempt, role);
    auto path = download_file(role, attempt_address(component), cache_dir->string(), http,
                              no_headers, progress);
    if (!path) {
      KLOG_ERROR(kTarget, "Failed to download {}/3 {}: {}", attempt, component.url,
                 path.error().text());
      continue;
    }
    if (expected.empty()) {
      result.path = *path;
      return finish();
    }
    KLOG_DEBUG(kTarget, "download {} success, calc md5", role);
    const std::string computed = compute_checksum(*path, expected);
    if (computed == expected) {
      result.path = *path;
      return finish();
    }
    KLOG_INFO(kTarget, "{} md5 not match: {} != {}", role, computed, expected);
    if (!previous_wrong.empty() && previous_wrong == computed) {
      // The same bytes twice: the file is probably right and the feed's checksum stale.
      auto alternate = get_alternate_component(http, alternate_feed_url, role, settings);
      if (!alternate) {
        KLOG_ERROR(kTarget, "get md5 from alternate url error");
        break;
      }
      KLOG_INFO(kTarget, "{} get md5 from alternate url: {}", role, alternate->md5);
      expected = alternate->md5;
      result.md5 = expected;
      continue;
    }
    previous_wrong = computed;
  }

  if (component.url.find("dl.") == std::string::npos) {
    return finish();
  }
  auto parsed = Url::parse(component.url);
  if (!parsed) {
    return finish();
  }
  std::string address = parsed->href();
  if (auto replaced = with_host(*parsed, settings.alternate_download_host); replaced) {
    address = *replaced;
  } else {
    KLOG_ERROR(kTarget, "Failed to set alternate hostname for URL: {}", component.url);
  }
  KLOG_INFO(kTarget, "try download from alternate url: {}", address);
  auto path = download_file(role, address, cache_dir->string(), http, no_headers, progress);
  if (!path) {
    KLOG_ERROR(kTarget, "Failed to download from {}: {}", address, path.error().text());
    return finish();
  }
  if (verified(*path)) {
    result.path = *path;
  }
  return finish();
}

}  // namespace kestrel
