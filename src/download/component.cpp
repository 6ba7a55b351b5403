#include "download/component.h"

#include <set>
#include <system_error>

#include "core/log.h"
#include "core/settings.h"
#include "download/checksum.h"
#include "download/file_download.h"
#include "download/part.h"
#include "download/resume.h"
#include "feed/retrieval.h"
#include "net/attempts.h"
#include "net/http_client.h"
#include "net/url.h"
#include "system/owned_files.h"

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
    result.failure = Error("copy error", ErrorKind::internal,
                           "role \"" + component.role + "\" is not a file name");
    return;
  }
  const std::filesystem::path destination = dir / component.role;
  std::error_code ec;
  // The copy would be written through a link planted at its name: the link goes, not its target.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(destination, ec))) {
    (void)remove_owned(destination, dir);
  }
  std::filesystem::copy_file(component.url, destination,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    KLOG_INFO(kTarget, "copy {} error: {}", component.url, ec.message());
    const ErrorKind kind =
        ec == std::errc::no_space_on_device ? ErrorKind::disk_full
        : ec == std::errc::permission_denied || ec == std::errc::read_only_file_system
            ? ErrorKind::permission
            : ErrorKind::internal;
    result.failure = Error("copy error", kind, component.url + ": " + ec.message());
    return;
  }
  KLOG_INFO(kTarget, "copy {} success", component.url);
  // A file beside a feed is as much outside input as a download: the copy, which is what gets
  // unpacked, must match the feed's checksum before anyone uses it.
  if (!component.md5.empty()) {
    const std::string computed = compute_checksum(destination, component.md5);
    if (computed != component.md5) {
      KLOG_INFO(kTarget, "{} md5 not match: {} != {}", component.role, computed, component.md5);
      (void)remove_owned(destination, dir);
      result.failure = Error("checksum mismatch", ErrorKind::checksum,
                             component.role + ": " + computed + " != " + component.md5);
      return;
    }
  }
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
    result.failure = client.error();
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
  const DownloadLimits limits = DownloadLimits::from(
      settings, component.size > 0 ? std::optional<std::uint64_t>(component.size) : std::nullopt);
  std::optional<Error> first_cause;
  auto give_up = [&]() {
    result.path.reset();
    // A run whose clock ran out ends as that timeout, whatever an earlier attempt reported.
    auto over = run_clock_expired(limits.clock.get());
    result.failure = over          ? *over
                     : first_cause ? *first_cause
                                   : Error("download error", ErrorKind::internal, component.url);
    return finish();
  };
  // A file that failed its checksum is not left behind to be mistaken for a download.
  auto reject = [&](const std::string& path, const std::string& computed) {
    const std::filesystem::path file(path);
    (void)remove_owned(file, file.parent_path());
    (void)remove_owned(control_path(file), file.parent_path());
    return Error("checksum mismatch", ErrorKind::checksum,
                 role + ": " + computed + " != " + expected);
  };

  // A file an earlier run left in the cache is used when it proves to be the expected one; what
  // cannot be proven (no checksum in the feed) is always fetched again.
  if (!expected.empty()) {
    if (auto name = get_file_name(attempt_address(component)); name) {
      const std::filesystem::path cached = *cache_dir / *name;
      std::error_code ec;
      // A file with a control file beside it is a partial download: the engine goes on with it.
      if (std::filesystem::is_regular_file(cached, ec) &&
          !std::filesystem::exists(control_path(cached), ec)) {
        if (compute_checksum(cached.string(), expected) == expected) {
          KLOG_INFO(kTarget, "use cached {}", role);
          const auto size = std::filesystem::file_size(cached, ec);
          progress.send({role, ec ? component.size : size});
          result.path = cached.string();
          return finish();
        }
        KLOG_INFO(kTarget, "cached {} does not match its checksum, download it again", role);
        (void)remove_owned(cached, *cache_dir);
      }
    }
  }

  // One download from `address`, checked against the expected checksum.
  std::string wrong;  // the checksum the last rejected file had
  auto fetch_checked = [&](const std::string& address) -> Result<std::string> {
    auto path =
        download_file(role, address, cache_dir->string(), http, no_headers, progress, limits);
    if (!path || expected.empty()) {
      return path;
    }
    KLOG_DEBUG(kTarget, "download {} success, calc md5", role);
    const std::string computed = compute_checksum(*path, expected);
    if (computed == expected) {
      return path;
    }
    KLOG_INFO(kTarget, "{} md5 not match: {} != {}", role, computed, expected);
    wrong = computed;
    return std::unexpected(reject(*path, computed));
  };

  // The same wrong bytes twice: the file is probably right and the feed's checksum stale.
  std::string previous_wrong;
  bool no_alternate_checksum = false;
  auto main_attempt = [&](int attempt) -> Result<std::string> {
    KLOG_DEBUG(kTarget, "try download {}/3 {}", attempt, role);
    auto path = fetch_checked(attempt_address(component));
    if (path) {
      return path;
    }
    KLOG_ERROR(kTarget, "Failed to download {}/3 {}: {}", attempt, redact_userinfo(component.url),
               path.error().text());
    if (path.error().kind != ErrorKind::checksum) {
      return path;
    }
    if (!previous_wrong.empty() && previous_wrong == wrong) {
      auto alternate = get_alternate_component(http, alternate_feed_url, role, settings);
      if (!alternate) {
        KLOG_ERROR(kTarget, "get md5 from alternate url error");
        no_alternate_checksum = true;
        return path;
      }
      KLOG_INFO(kTarget, "{} get md5 from alternate url: {}", role, alternate->md5);
      expected = alternate->md5;
      result.md5 = expected;
    }
    previous_wrong = wrong;
    return path;
  };
  AttemptPolicy policy;
  policy.max_attempts = kAttempts;
  policy.delays = settings.retry_delays;
  policy.clock = limits.clock.get();
  policy.host = host_of(component.url).value_or("");
  // A wrong checksum is worth another download (the bytes may have been damaged on the way),
  // unless no other checksum is to be had.
  policy.decide = [&](const Error& e) {
    if (e.kind == ErrorKind::checksum) {
      return no_alternate_checksum ? RetryDecision::next_source : RetryDecision::retry;
    }
    return retry_decision(e);
  };
  auto path = run_attempts<std::string>(policy, main_attempt);
  if (path) {
    result.path = *path;
    return finish();
  }
  keep_first_cause(first_cause, path.error());
  if (retry_decision(path.error()) == RetryDecision::give_up ||
      component.url.find("dl.") == std::string::npos) {
    return give_up();
  }
  auto parsed = Url::parse(component.url);
  if (!parsed) {
    return give_up();
  }
  std::string address = parsed->href();
  if (auto replaced = with_host(*parsed, settings.alternate_download_host); replaced) {
    address = *replaced;
  } else {
    KLOG_ERROR(kTarget, "Failed to set alternate hostname for URL: {}", component.url);
  }
  KLOG_INFO(kTarget, "try download from alternate url: {}", address);
  auto alternate = fetch_checked(address);
  if (!alternate) {
    KLOG_ERROR(kTarget, "Failed to download from {}: {}", redact_userinfo(address),
               alternate.error().text());
    keep_first_cause(first_cause, alternate.error());
    return give_up();
  }
  result.path = *alternate;
  return finish();
}

void clean_cache(const std::filesystem::path& dir, const std::vector<Component>& components,
                 std::chrono::hours max_age) {
  namespace fs = std::filesystem;
  std::set<fs::path> named;
  for (const auto& component : components) {
    if (!is_plain_file_name(component.role)) {
      continue;
    }
    named.insert(dir / component.role);
    if (auto name = get_file_name(attempt_address(component)); name) {
      named.insert(dir / component.role / *name);
    }
    // The alternate host's address may end in another name than the "?t=" one.
    if (auto name = get_file_name(component.url); name) {
      named.insert(dir / component.role / *name);
    }
  }
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  std::vector<fs::path> stale;
  // Symbolic links are not followed: only what lies in the cache itself goes.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      continue;
    }
    std::string text = path.string();
    if (text.ends_with(kControlSuffix)) {
      const fs::path file = text.substr(0, text.size() - kControlSuffix.size());
      const auto written = fs::last_write_time(path, type_ec);
      if (named.contains(file) && !type_ec && now - written < max_age) {
        continue;
      }
    } else if (named.contains(path)) {
      continue;
    }
    stale.push_back(path);
  }
  for (const auto& path : stale) {
    KLOG_INFO(kTarget, "remove stale cache file {}", path.string());
    (void)remove_owned(path, dir);
  }
}

}  // namespace kestrel
