#include "download/component.h"

#include <set>
#include <system_error>

#include "core/log.h"
#include "core/settings.h"
#include "download/checksum.h"
#include "download/file_download.h"
#include "download/leftover.h"
#include "download/part.h"
#include "download/resume.h"
#include "feed/retrieval.h"
#include "net/attempts.h"
#include "net/http_client.h"
#include "net/url.h"
#include "system/disk.h"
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
  if (!is_plain_file_name(component.role)) {
    const std::string text = "role \"" + component.role + "\" is not a file name";
    return fail(text, ErrorKind::internal, text);
  }
  const std::filesystem::path own = dir / component.role;
  std::error_code ec;
  std::filesystem::create_directories(own, ec);
  if (ec) {
    const std::string text = "cannot create " + own.string() + ": " + ec.message();
    return fail(text, error_kind_of_errno(ec.value()), text);
  }
  return own;
}

LocalComponent obtained(const Component& component, std::string md5, std::string path) {
  return LocalComponent{component.role, component.version, std::move(md5), std::move(path),
                        component.size};
}

// The copy would be written through a link planted at its name: the link goes, not its target,
// and a link that cannot be removed stops the copy.
Result<void> remove_planted_link(const std::filesystem::path& destination,
                                 const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(destination, ec))) {
    return {};
  }
  return remove_owned(destination, dir);
}

// A file beside a feed is as much outside input as a download: the copy, which is what gets
// unpacked, must match the feed's checksum before anyone uses it.
Result<void> verify_copy(const Component& component, const std::filesystem::path& destination,
                         const std::filesystem::path& dir) {
  if (component.md5.empty()) {
    return {};
  }
  const std::string computed = compute_checksum(destination, component.md5);
  if (computed == component.md5) {
    return {};
  }
  KLOG_INFO(kTarget, "{} md5 not match: {} != {}", component.role, computed, component.md5);
  remove_leftover(destination, dir);
  return fail("checksum mismatch", ErrorKind::checksum,
              component.role + ": " + computed + " != " + component.md5);
}

Result<LocalComponent> copy_offline(const Component& component, const std::filesystem::path& dir,
                                    ProgressSender& progress) {
  if (!is_plain_file_name(component.role)) {
    KLOG_INFO(kTarget, "copy {} error: role \"{}\" is not a file name", component.url,
              component.role);
    return fail("copy error", ErrorKind::internal,
                "role \"" + component.role + "\" is not a file name");
  }
  const std::filesystem::path destination = dir / component.role;
  if (auto cleared = remove_planted_link(destination, dir); !cleared) {
    KLOG_INFO(kTarget, "copy {} error: {}", component.url, cleared.error().detail);
    return fail(cleared.error().with_message("copy error"));
  }
  std::error_code ec;
  std::filesystem::copy_file(component.url, destination,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    KLOG_INFO(kTarget, "copy {} error: {}", component.url, ec.message());
    return fail("copy error", error_kind_of_errno(ec.value()), component.url + ": " + ec.message());
  }
  KLOG_INFO(kTarget, "copy {} success", component.url);
  if (auto verified = verify_copy(component, destination, dir); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  progress.send({component.role, component.size});
  return obtained(component, component.md5, destination.string());
}

// A file an earlier run left in the cache is used when it proves to be the expected one; what
// cannot be proven (no checksum in the feed) is always fetched again.
std::optional<std::string> use_cached(const Component& component,
                                      const std::filesystem::path& cache_dir,
                                      ProgressSender& progress) {
  const std::string& expected = component.md5;
  if (expected.empty()) {
    return std::nullopt;
  }
  auto name = get_file_name(attempt_address(component));
  if (!name) {
    return std::nullopt;
  }
  const std::filesystem::path cached = cache_dir / *name;
  std::error_code ec;
  // A file with a control file beside it is a partial download: the engine goes on with it.
  if (!std::filesystem::is_regular_file(cached, ec) ||
      std::filesystem::exists(control_path(cached), ec)) {
    return std::nullopt;
  }
  if (compute_checksum(cached.string(), expected) != expected) {
    KLOG_INFO(kTarget, "cached {} does not match its checksum, download it again", component.role);
    remove_leftover(cached, cache_dir);
    return std::nullopt;
  }
  KLOG_INFO(kTarget, "use cached {}", component.role);
  const auto size = std::filesystem::file_size(cached, ec);
  progress.send({component.role, ec ? component.size : size});
  return cached.string();
}

// The online fetch of one component: up to three checked downloads from the feed's address,
// whose expected checksum the fallback feed may replace, then the alternate host's turn.
class OnlineFetch {
 public:
  OnlineFetch(const Component& component, std::filesystem::path cache_dir, const HttpClient& http,
              ProgressSender& progress, const std::string& alternate_feed_url,
              const Settings& settings)
      : component_(component),
        cache_dir_(std::move(cache_dir)),
        http_(http),
        progress_(progress),
        alternate_feed_url_(alternate_feed_url),
        settings_(settings),
        expected_(component.md5),
        limits_(DownloadLimits::from(settings, component.size > 0
                                                   ? std::optional<std::uint64_t>(component.size)
                                                   : std::nullopt)) {}

  Result<LocalComponent> run() {
    auto path = main_host();
    if (!path) {
      path = alternate_host(path.error());
    }
    if (!path) {
      return std::unexpected(std::move(path.error()));
    }
    return obtained(component_, expected_, std::move(*path));
  }

 private:
  Result<std::string> fetch_checked(const std::string& address);
  Error reject(const std::string& path, const std::string& computed) const;
  Result<std::string> main_attempt(int attempt);
  Result<std::string> main_host();
  std::optional<std::string> alternate_address() const;
  Result<std::string> alternate_host(const Error& main_failure);
  Error give_up(const std::optional<Error>& first_cause) const;

  const Component& component_;
  const std::filesystem::path cache_dir_;
  const HttpClient& http_;
  ProgressSender& progress_;
  const std::string& alternate_feed_url_;
  const Settings& settings_;
  std::string expected_;
  const DownloadLimits limits_;
  std::string wrong_;           // the checksum the last rejected file had
  std::string previous_wrong_;  // ... and the one before
  bool no_alternate_checksum_ = false;
};

// One download from `address`, checked against the expected checksum.
Result<std::string> OnlineFetch::fetch_checked(const std::string& address) {
  const HttpHeaders no_headers;
  auto path = download_file(component_.role, address, cache_dir_.string(), http_, no_headers,
                            progress_, limits_);
  if (!path || expected_.empty()) {
    return path;
  }
  KLOG_DEBUG(kTarget, "download {} success, calc md5", component_.role);
  const std::string computed = compute_checksum(*path, expected_);
  if (computed == expected_) {
    return path;
  }
  KLOG_INFO(kTarget, "{} md5 not match: {} != {}", component_.role, computed, expected_);
  wrong_ = computed;
  return std::unexpected(reject(*path, computed));
}

// A file that failed its checksum is not left behind to be mistaken for a download.
Error OnlineFetch::reject(const std::string& path, const std::string& computed) const {
  const std::filesystem::path file(path);
  remove_leftover(file, file.parent_path());
  remove_leftover(control_path(file), file.parent_path());
  return Error("checksum mismatch", ErrorKind::checksum,
               component_.role + ": " + computed + " != " + expected_);
}

// The same wrong bytes twice: the file is probably right and the feed's checksum stale.
Result<std::string> OnlineFetch::main_attempt(int attempt) {
  const std::string& role = component_.role;
  KLOG_DEBUG(kTarget, "try download {}/3 {}", attempt, role);
  auto path = fetch_checked(attempt_address(component_));
  if (path) {
    return path;
  }
  KLOG_ERROR(kTarget, "Failed to download {}/3 {}: {}", attempt, redact_userinfo(component_.url),
             path.error().text());
  if (path.error().kind != ErrorKind::checksum) {
    return path;
  }
  if (!previous_wrong_.empty() && previous_wrong_ == wrong_) {
    auto alternate = get_alternate_component(http_, alternate_feed_url_, role, settings_);
    if (!alternate) {
      KLOG_ERROR(kTarget, "get md5 from alternate url error");
      no_alternate_checksum_ = true;
      return path;
    }
    KLOG_INFO(kTarget, "{} get md5 from alternate url: {}", role, alternate->md5);
    expected_ = alternate->md5;
  }
  previous_wrong_ = wrong_;
  return path;
}

Result<std::string> OnlineFetch::main_host() {
  AttemptPolicy policy;
  policy.max_attempts = kAttempts;
  policy.delays = settings_.retry_delays;
  policy.clock = limits_.clock.get();
  policy.host = host_of(component_.url).value_or("");
  // A wrong checksum is worth another download (the bytes may have been damaged on the way),
  // unless no other checksum is to be had.
  policy.decide = [this](const Error& e) {
    if (e.kind == ErrorKind::checksum) {
      return no_alternate_checksum_ ? RetryDecision::next_source : RetryDecision::retry;
    }
    return retry_decision(e);
  };
  return run_attempts<std::string>(policy, [this](int attempt) { return main_attempt(attempt); });
}

// The address on the alternate host: only for "dl." addresses, the feed's address with its host
// replaced (kept as it is when the setting is no host name).
std::optional<std::string> OnlineFetch::alternate_address() const {
  if (component_.url.find("dl.") == std::string::npos) {
    return std::nullopt;
  }
  auto parsed = Url::parse(component_.url);
  if (!parsed) {
    return std::nullopt;
  }
  if (auto replaced = with_host(*parsed, settings_.alternate_download_host); replaced) {
    return *replaced;
  }
  KLOG_ERROR(kTarget, "Failed to set alternate hostname for URL: {}", component_.url);
  return parsed->href();
}

Result<std::string> OnlineFetch::alternate_host(const Error& main_failure) {
  std::optional<Error> first_cause;
  keep_first_cause(first_cause, main_failure);
  if (retry_decision(main_failure) == RetryDecision::give_up) {
    return std::unexpected(give_up(first_cause));
  }
  const auto address = alternate_address();
  if (!address) {
    return std::unexpected(give_up(first_cause));
  }
  KLOG_INFO(kTarget, "try download from alternate url: {}", *address);
  auto path = fetch_checked(*address);
  if (!path) {
    KLOG_ERROR(kTarget, "Failed to download from {}: {}", redact_userinfo(*address),
               path.error().text());
    keep_first_cause(first_cause, path.error());
    return std::unexpected(give_up(first_cause));
  }
  return path;
}

// A run whose clock ran out ends as that timeout, whatever an earlier attempt reported.
Error OnlineFetch::give_up(const std::optional<Error>& first_cause) const {
  if (auto over = run_clock_expired(limits_.clock.get())) {
    return *over;
  }
  return first_cause ? *first_cause : Error("download error", ErrorKind::internal, component_.url);
}

Result<LocalComponent> fetch_online(const Component& component, const std::filesystem::path& dir,
                                    const std::string& alternate_feed_url, ProgressSender& progress,
                                    const Settings& settings) {
  auto client = create_http_client(settings, settings.component_timeout);
  if (!client) {
    KLOG_ERROR(kTarget, "Failed to build request client: {}", client.error().text());
    return std::unexpected(std::move(client.error()));
  }
  const auto cache_dir = component_cache_dir(dir, component);
  if (!cache_dir) {
    KLOG_ERROR(kTarget, "Failed to download {}: {}", component.url, cache_dir.error().text());
    return std::unexpected(cache_dir.error());
  }
  if (auto cached = use_cached(component, *cache_dir, progress)) {
    return obtained(component, component.md5, std::move(*cached));
  }
  return OnlineFetch(component, *cache_dir, **client, progress, alternate_feed_url, settings).run();
}

}  // namespace

Result<LocalComponent> download_componment(Component component, const std::filesystem::path& dir,
                                           const std::string& alternate_feed_url,
                                           ProgressSender progress, const Settings& settings) {
  KLOG_INFO(kTarget, "start download component {} {}, url: {} md5: {}", component.role,
            component.version, component.url, component.md5);
  auto result = is_online_address(component.url)
                    ? fetch_online(component, dir, alternate_feed_url, progress, settings)
                    : copy_offline(component, dir, progress);
  KLOG_INFO(kTarget, "end download component {}", component.role);
  return result;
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
    // What a run installing the chunked form left to resume from.
    if (component.chunked) {
      if (auto name = get_file_name(component.chunked->stream_url); name) {
        named.insert(dir / component.role / *name / "stream");
        named.insert(dir / component.role / *name / "landed");
      }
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
    remove_leftover(path, dir);
  }
}

std::optional<std::string> alternate_download_address(std::string_view url,
                                                      const Settings& settings) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->host().starts_with("dl.")) {
    return std::nullopt;
  }
  auto replaced = with_host(*parsed, settings.alternate_download_host);
  return replaced ? std::optional<std::string>(*replaced) : std::nullopt;
}

}  // namespace kestrel
