#include "download/component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <span>
#include <system_error>

#include "core/log.h"
#include "core/redact.h"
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

// Tells the run's progress channel, if anyone listens, that `bytes` of the role are in.
void report_whole(const RunContext& run, const std::string& role, std::uint64_t bytes) {
  if (auto progress = run.progress()) {
    progress->send({role, bytes});
  }
}

// Opens `path` without blocking and answers whether it is a regular file one can read.
Result<void> check_regular_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail("copy error", error_kind_of_errno(err),
                path + ": " + std::error_code(err, std::generic_category()).message());
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) {
    return fail("copy error", ErrorKind::permission,
                path + " is not a regular file: replace it with the archive and try again");
  }
  return {};
}

Result<LocalComponent> copy_offline(const Component& component, const std::filesystem::path& dir,
                                    const RunContext& run) {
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
  // A FIFO or a device of the archive's name would hold the copy in open(2) for ever: only a
  // regular file is copied, and the look is taken without waiting.
  if (auto readable = check_regular_source(component.url); !readable) {
    KLOG_INFO(kTarget, "copy {} error: {}", component.url, readable.error().detail);
    return fail(readable.error().with_message("copy error"));
  }
  std::error_code ec;
  std::filesystem::copy_file(component.url, destination,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    KLOG_INFO(kTarget, "copy {} error: {}", component.url, ec.message());
    return fail("copy error", error_kind_of_errno(ec.value()), component.url + ": " + ec.message());
  }
  KLOG_INFO(kTarget, "copy {} success", component.url);
  KESTREL_TRY(verify_copy(component, destination, dir));
  report_whole(run, component.role, component.size);
  return obtained(component, component.md5, destination.string());
}

// A file an earlier run left in the cache is used when it proves to be the expected one; what
// cannot be proven (no checksum in the feed) is always fetched again.
std::optional<std::string> use_cached(const Component& component,
                                      const std::filesystem::path& cache_dir,
                                      const RunContext& run) {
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
  run.add_resumed(ec ? component.size : size);
  report_whole(run, component.role, ec ? component.size : size);
  return cached.string();
}

// What the online fetch of one component shares between its attempts and its sources.
struct Fetch {
  const Component& component;
  const std::filesystem::path cache_dir;
  const HttpClient& http;
  const std::string& alternate_feed_url;
  const Settings& settings;
  const RunContext& run;
  DownloadLimits limits;           // the feed's size bounds the body, or the fallback feed's
  std::string expected;            // the feed's checksum, or the fallback feed's once looked up
  std::vector<std::string> wrong;  // the checksums of the rejected files, in attempt order
  int attempts_made = 0;
};

DownloadLimits limits_for(const Component& component, const Settings& settings) {
  return DownloadLimits::from(
      settings, component.size > 0 ? std::optional<std::uint64_t>(component.size) : std::nullopt);
}

// A file that failed its checksum is not left behind to be mistaken for a download.
// The error names the file and the server that sent it, so the user can tell them apart.
Error reject(const Fetch& f, const std::string& path, const std::string& address,
             const std::string& computed) {
  const std::filesystem::path file(path);
  remove_leftover(file, file.parent_path());
  remove_leftover(control_path(file), file.parent_path());
  Error e("checksum mismatch", ErrorKind::checksum,
          f.component.role + ": " + computed + " != " + f.expected);
  e.host = host_of(address);
  e.url = redact_userinfo(address);
  e.file = file.filename().string();
  return e;
}

// One download from `address`, checked against the expected checksum.
Result<std::string> fetch_checked(Fetch& f, const std::string& address) {
  const HttpHeaders no_headers;
  // Hashed as the bytes land, so the check below costs nothing after the last byte.
  auto file =
      KESTREL_TRY(download_file_hashed(f.component.role, address, f.cache_dir.string(), f.http,
                                       no_headers, f.run, f.limits, checksum_kind(f.expected)));
  std::string path = std::move(file.path);
  if (f.expected.empty()) {
    return path;
  }
  KLOG_DEBUG(kTarget, "download {} success, calc md5", f.component.role);
  const std::string computed =
      file.checksum ? std::move(*file.checksum) : compute_checksum(path, f.expected);
  if (computed == f.expected) {
    return path;
  }
  KLOG_INFO(kTarget, "{} md5 not match: {} != {}", f.component.role, computed, f.expected);
  f.wrong.push_back(computed);
  return std::unexpected(reject(f, path, address, computed));
}

// The download retried its own bytes, so the main host's attempts are only for files whose bytes
// came wrong: another download may bring them right, unless it brought the same wrong bytes as
// the one before (then the fallback feed is asked for the checksum). Anything else ends the main
// host's turn: the next source, or nothing when no source can help.
RetryDecision main_host_rule(const Error& failure, std::span<const Error> earlier) {
  if (failure.kind == ErrorKind::checksum) {
    const bool same_as_before = !earlier.empty() && earlier.back().kind == ErrorKind::checksum &&
                                earlier.back().detail == failure.detail;
    return same_as_before ? RetryDecision::next_source : RetryDecision::retry;
  }
  const RetryDecision table = retry_decision(failure);
  return table == RetryDecision::give_up ? table : RetryDecision::next_source;
}

// Attempts number `first` to kAttempts on the main host with the expected checksum as it is.
Result<std::string> main_attempts(Fetch& f, int first) {
  AttemptPolicy policy;
  policy.max_attempts = kAttempts - first + 1;
  policy.delays = f.settings.retry_delays;
  policy.run = &f.run;
  policy.host = host_of(f.component.url).value_or("");
  policy.decide = main_host_rule;
  return run_attempts<std::string>(policy, [&f, first](int n) -> Result<std::string> {
    const int attempt = first + n - 1;
    f.attempts_made = attempt;
    KLOG_DEBUG(kTarget, "try download {}/3 {}", attempt, f.component.role);
    auto path = fetch_checked(f, attempt_address(f.component));
    if (!path) {
      KLOG_ERROR(kTarget, "Failed to download {}/3 {}: {}", attempt,
                 redact_userinfo(f.component.url), path.error().text());
    }
    return path;
  });
}

// The same wrong bytes twice in a row: the file is probably right and the feed's checksum stale.
bool same_wrong_twice(const Fetch& f) {
  const auto n = f.wrong.size();
  return n >= 2 && f.wrong[n - 1] == f.wrong[n - 2];
}

// A body longer than the feed says: the file grew on the server while the feed was not published
// again yet, which the fallback feed may already know.
bool larger_than_the_feed(const Error& failure) {
  // The size checks say so in their cause, whatever text the download puts on top.
  return failure.kind == ErrorKind::size &&
         (failure.detail.find(" exceeds the size ") != std::string::npos ||
          failure.detail.starts_with("more than "));
}

// Up to three checked downloads from the feed's address; the fallback feed's checksum (and, for a
// file that grew, its size, which still bounds the body) for the ones left once the same wrong
// bytes came twice or the body ran past the feed's size. Fails with the first attempts' cause.
Result<std::string> main_host(Fetch& f) {
  auto path = main_attempts(f, 1);
  if (path) {
    return path;
  }
  const bool grew = larger_than_the_feed(path.error());
  if (!grew && (path.error().kind != ErrorKind::checksum || !same_wrong_twice(f))) {
    return path;
  }
  const std::string& role = f.component.role;
  auto alternate = get_alternate_component(f.http, f.alternate_feed_url, role, f.settings, f.run);
  if (!alternate) {
    KLOG_ERROR(kTarget, "get md5 from alternate url error");
    return path;
  }
  if (grew && (alternate->size <= f.component.size || alternate->md5 == f.expected)) {
    return path;  // the fallback feed says the same: the server's file is what is wrong
  }
  KLOG_INFO(kTarget, "{} get md5 from alternate url: {}", role, alternate->md5);
  f.expected = alternate->md5;
  if (grew) {
    KLOG_INFO(kTarget, "{} grew on the server: the fallback feed gives {} bytes", role,
              alternate->size);
    f.limits.max_size = alternate->size;
  }
  if (f.attempts_made >= kAttempts) {
    return path;
  }
  auto again = main_attempts(f, f.attempts_made + 1);
  if (again || retry_decision(again.error()) == RetryDecision::give_up) {
    return again;
  }
  return path;
}

// A run that is over ends as that timeout (or cancel), whatever an earlier attempt reported.
Error give_up(const Fetch& f, const std::optional<Error>& first_cause) {
  if (auto over = run_over(&f.run)) {
    return *over;
  }
  return first_cause ? *first_cause : Error("download error", ErrorKind::internal, f.component.url);
}

// The last source: one checked download from the alternate host.
Result<std::string> alternate_host(Fetch& f, const Error& main_failure) {
  std::optional<Error> first_cause;
  keep_first_cause(first_cause, main_failure);
  if (retry_decision(main_failure) == RetryDecision::give_up) {
    return std::unexpected(give_up(f, first_cause));
  }
  const auto address = alternate_download_address(f.component.url, f.settings);
  if (!address) {
    return std::unexpected(give_up(f, first_cause));
  }
  KLOG_INFO(kTarget, "try download from alternate url: {}", *address);
  auto path = fetch_checked(f, *address);
  if (!path) {
    KLOG_ERROR(kTarget, "Failed to download from {}: {}", redact_userinfo(*address),
               path.error().text());
    keep_first_cause(first_cause, path.error());
    return std::unexpected(give_up(f, first_cause));
  }
  return path;
}

Result<LocalComponent> fetch_online(const Component& component, const std::filesystem::path& dir,
                                    const std::string& alternate_feed_url, const RunContext& run,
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
  if (auto cached = use_cached(component, *cache_dir, run)) {
    return obtained(component, component.md5, std::move(*cached));
  }
  Fetch f{component,
          *cache_dir,
          **client,
          alternate_feed_url,
          settings,
          run,
          limits_for(component, settings),
          component.md5,
          {},
          0};
  auto path = main_host(f);
  if (!path) {
    path = alternate_host(f, path.error());
  }
  return obtained(component, f.expected, KESTREL_TRY(std::move(path)));
}

}  // namespace

Result<LocalComponent> download_componment(Component component, const std::filesystem::path& dir,
                                           const std::string& alternate_feed_url,
                                           const RunContext& run, const Settings& settings) {
  KLOG_INFO(kTarget, "start download component {} {}, url: {} md5: {}", component.role,
            component.version, component.url, component.md5);
  auto result = is_online_address(component.url)
                    ? fetch_online(component, dir, alternate_feed_url, run, settings)
                    : copy_offline(component, dir, run);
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
  // Only a download host ("dl.example.com") has its counterpart on the alternate host: "dl." in
  // the path or elsewhere in the host name does not make one.
  if (!parsed || !parsed->host().starts_with("dl.")) {
    return std::nullopt;
  }
  if (auto replaced = with_host(*parsed, settings.alternate_download_host); replaced) {
    return *replaced;
  }
  KLOG_ERROR(kTarget, "Failed to set alternate hostname for URL: {}", redact_userinfo(url));
  return parsed->href();
}

}  // namespace kestrel
