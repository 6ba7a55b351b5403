/*
 * Finds out where failure reports go, then uploads the gzipped installer log there as a form. A
 * background task asks the configured host for a small JSON answer and puts the address it names
 * into a shared slot, guarded by the slot's mutex. A later failure report reads that slot, so
 * nothing is sent unless a fetch has already succeeded. The address must be https both to enter
 * the slot and to be posted to. Reporting is best effort: a step that fails ends the attempt with
 * a log line at most.
 */
#include "report/bug_report.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/redact.h"
#include "core/settings.h"
#include "net/url.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReport = "kestrel::report";
constexpr std::string_view kConfigFailure = "Failed to get bug report config";

// Encodes byte by byte, so UTF-8 text becomes one escape per byte: "a b/é" gives "a+b%2F%C3%A9".
// The loop variable has to be unsigned, or bytes from 0x80 up would be formatted as negative
// numbers.
std::string form_url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string path_quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.native()) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + '"';
}

Result<std::shared_ptr<const HttpClient>> report_client(const Settings& settings) {
  return create_http_client(settings, settings.report_connect_timeout);
}

// Both requests made here pass through this before send, so a silent server cannot hold up a
// report beyond the configured limits.
void bound(const Settings& settings, HttpRequest& request) {
  request.connect_timeout = settings.report_connect_timeout;
  request.total_timeout = settings.report_total_timeout;
}

}  // namespace

Result<BugReportConfig> parse_bug_report_config(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value that is neither object nor array,
  // so it falls through to the failure at the end.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto version = json.find("version");
    auto url = json.find("server_url");
    if (version != json.end() && url != json.end() && version->is_string() && url->is_string()) {
      return BugReportConfig{version->get<std::string>(), url->get<std::string>()};
    }
  } else if (json.is_array() && json.size() == 2 && json[0].is_string() && json[1].is_string()) {
    return BugReportConfig{json[0].get<std::string>(), json[1].get<std::string>()};
  }
  return fail(std::string(kConfigFailure));
}

// The suffix is added before encoding, so "com.a b" is sent as "com.a+b.installer". The host is
// inserted as configured, without encoding.
std::string bug_report_config_url(const Settings& settings, std::string_view app_id,
                                  std::string_view version) {
  return fmt::format(
      "https://{}/bugreport/BugReport.php?appIdentifier={}&versionNubmer={}&reqType=getconfig",
      settings.bug_report_host, form_url_encode(std::string(app_id) + ".installer"),
      form_url_encode(version));
}

// Client, transport and parse failures all return the same message, so a caller cannot tell them
// apart. The response status is not consulted; the body alone decides.
Result<BugReportConfig> get_bug_report_config(const Settings& settings, std::string_view app_id,
                                              std::string_view version) {
  auto client = report_client(settings);
  if (!client) {
    return fail(std::string(kConfigFailure));
  }
  HttpRequest request;
  request.url = bug_report_config_url(settings, app_id, version);
  bound(settings, request);
  auto response = (*client)->send(request);
  if (!response) {
    return fail(std::string(kConfigFailure));
  }
  return parse_bug_report_config(response->body);
}

namespace {

bool is_https_address(std::string_view address) {
  auto url = Url::parse(address);
  return url && url->scheme() == "https";
}

}  // namespace

void fetch_bug_report_address(const Settings& settings, std::string app_id, std::string version,
                              const std::shared_ptr<ReportAddress>& slot) {
  KLOG_INFO(kReport, "start get bug report config, {}.installer, {}", app_id, version);
  auto config = get_bug_report_config(settings, app_id, version);
  if (!config) {
    KLOG_INFO(kReport, "{}", kConfigFailure);
    return;
  }
  KLOG_INFO("kestrel", "get report url: {}", redact_userinfo(config->server_url));
  if (!is_https_address(config->server_url)) {
    KLOG_WARN(kReport, "bug report address {} is not https: no report will be uploaded",
              redact_userinfo(config->server_url));
    return;
  }
  {
    // Locked only for the assignment, after the request is done, so a slow server never keeps the
    // mutex busy. An address left empty means that none is known.
    std::lock_guard lock(slot->mutex);
    slot->address = config->server_url;
  }
  KLOG_INFO("kestrel", "success get bug report config");
}

Task<void> spawn_bug_report_address_fetch(const Settings& settings, std::string app_id,
                                          std::string version,
                                          std::shared_ptr<ReportAddress> slot) {
  // The task may outlive the caller's frame: it keeps its own copy of the settings.
  return spawn(
      [settings, app_id = std::move(app_id), version = std::move(version),
       slot = std::move(slot)]() { fetch_bug_report_address(settings, app_id, version, slot); });
}

// True means that an upload was attempted, not that it arrived. The lock is held during the whole
// upload, so a fetch that finishes meanwhile waits to store its address.
bool report_failure(const Settings& settings, ReportAddress& slot, std::string_view app_id,
                    std::string_view name, std::string_view version) {
  // Does not wait: if another thread holds the slot at this moment, the report is given up and the
  // caller gets false.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || slot.address.empty()) {
    return false;
  }
  KLOG_INFO("kestrel", "report error to {}", redact_userinfo(slot.address));
  report_error_to_server(settings, slot.address, app_id, name, version);
  return true;
}

// For home "/Users/me", id "com.x" and name "Foo" this is
// "/Users/me/Library/Logs/com.x.installer/Foo Installer.log".
fs::path report_log_path(const fs::path& home, std::string_view app_id, std::string_view name) {
  return home / "Library" / "Logs" / (std::string(app_id) + ".installer") /
         (std::string(name) + " Installer.log");
}

// The guid appears twice, as a field and in the upload's file name ("<guid>-mac.zip"), which ties
// the file to its form.
std::vector<FormPart> error_report_form(const Settings& settings, std::string_view app_id,
                                        std::string_view name, std::string_view version,
                                        std::string_view guid, std::string gzip) {
  const std::string os_type = "mac";
  std::vector<FormPart> form;
  auto text = [&form](std::string part, std::string value) {
    form.push_back(FormPart{std::move(part), std::move(value), "", ""});
  };
  text("app_id", std::string(app_id) + ".installer");
  text("app_detail_name", std::string(name));
  text("app_version", std::string(version));
  text("email", settings.placeholder_email);
  text("error_code", "9999");
  text("os_type", os_type);
  text("guid", std::string(guid));
  text("uid", "00:00:00:00:00:00");
  form.push_back(FormPart{"upload1", std::move(gzip), fmt::format("{}-{}.zip", guid, os_type), ""});
  return form;
}

void report_error_to_server(const Settings& settings, std::string_view address,
                            std::string_view app_id, std::string_view name,
                            std::string_view version) {
  // The log holds the home path and the machine id: it only ever travels encrypted.
  if (!is_https_address(address)) {
    KLOG_WARN(kReport, "bug report address {} is not https: no report uploaded",
              redact_userinfo(address));
    return;
  }
  auto client = report_client(settings);
  if (!client) {
    return;
  }
  fs::path home = get_home_path();
  // An empty home would make the log path relative, and the file would be looked up in the working
  // directory.
  if (home.empty()) {
    return;
  }
  fs::path log_path = report_log_path(home, app_id, name);
  KLOG_INFO(kReport, "log path is {}", path_quoted(log_path));
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is treated like a
  // missing log.
  if (!fs::exists(log_path, ec)) {
    return;
  }
  auto gzip = compress_file_to_bytes(log_path);
  if (!gzip) {
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = wire_address(address);
  // The check above covers only the first address; this extends the https rule to wherever the
  // server redirects.
  request.https_only_redirects = true;
  request.form =
      error_report_form(settings, app_id, name, version, make_uuid_v4(), std::move(*gzip));
  bound(settings, request);
  auto response = (*client)->send(request);
  if (!response) {
    return;
  }
  if (response->status >= 200 && response->status <= 299) {
    KLOG_INFO(kReport, "report data sent successfully!");
  } else {
    KLOG_INFO(kReport, "Failed to send form data: {}", response->status);
  }
}

Result<std::string> gzip_bytes(std::string_view bytes) {
  // One deflate call takes at most 4 GiB; the log file is kept far below that.
  if (bytes.size() > std::numeric_limits<uInt>::max()) {
    return fail("the file is too large to compress in one piece");
  }
  z_stream stream{};
  // windowBits 15 + 16: a gzip wrapper whose header has no name and time stamp 0.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("failed to start the gzip compressor");
  }
  std::string out;
  // A single Z_FINISH call must fit the whole result. With too little room deflate returns
  // something other than Z_STREAM_END, which is treated as failure below.
  out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  // Comes before the result check so that the compressor's memory is released on failure too.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    return fail(fmt::format("gzip compression failed ({})", rc));
  }
  // Cuts the buffer from its worst-case size to the bytes really written; the rest would be
  // trailing zeros after the gzip data.
  out.resize(written);
  return out;
}

Result<std::string> compress_file_to_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since later library calls may change errno. A missing file reads "No such
    // file or directory (os error 2)".
    int err = errno;
    return fail(fmt::format("{} (os error {})",
                            std::error_code(err, std::generic_category()).message(), err));
  }
  std::ostringstream buffer;
  // An empty file inserts nothing and sets failbit on the buffer, yet its text is still the empty
  // string, so the result is a gzip of no bytes and not an error.
  buffer << in.rdbuf();
  if (in.bad()) {
    return fail("failed to read the log file");
  }
  // Lines an earlier version wrote may still hold an address's password: none leaves the machine.
  return gzip_bytes(redact_userinfo_in_text(buffer.str()));
}

}  // namespace kestrel
