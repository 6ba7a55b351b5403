/*
 * Learns where error reports go, then builds and uploads one when a run fails. The fetch stores an
 * https address in a ReportAddress shared with the run; report_failure later takes it from there,
 * builds a report from the installer's log and posts it as a multipart form. The slot's mutex
 * guards the address between the two, and a failing run does not wait for it.
 * report_error_to_server does the same for an address passed in, without the slot or its deadline.
 */
#include "report/bug_report.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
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
#include "report/outbound.h"
#include "system/paths.h"

namespace kestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReport = "kestrel::report";
// The one message for each way the config request can fail; the underlying reason is not passed
// on.
constexpr std::string_view kConfigFailure = "Failed to get bug report config";

// Encoding for form fields and query values, where a space becomes '+': "My App/2" gives
// "My+App%2F2". The loop variable is unsigned so that a byte from 0x80 up formats as two hex
// digits.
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

// Sets both limits on the request. upload_until dereferences them to shorten them, so this has to
// run first.
void bound(const Settings& settings, HttpRequest& request) {
  request.connect_timeout = settings.report_connect_timeout;
  request.total_timeout = settings.report_total_timeout;
}

// Declared early because report_failure uses it above its definition.
bool upload_until(const Settings& settings, std::string_view address, const ErrorReport& report,
                  std::optional<std::chrono::steady_clock::time_point> cut);

}  // namespace

// Accepts an object with string members "version" and "server_url", or an array of exactly two
// strings in that order. Other members of the object are ignored. The address is not judged here;
// fetch_bug_report_address does that.
Result<BugReportConfig> parse_bug_report_config(std::string_view body) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // neither object nor array and so ends in the failure below.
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

// The id gets its ".installer" suffix before encoding. The host goes in as it is, so callers check
// it first. The parameter names are sent exactly as spelled here.
std::string bug_report_config_url(const Settings& settings, std::string_view app_id,
                                  std::string_view version) {
  return fmt::format(
      "https://{}/bugreport/BugReport.php?appIdentifier={}&versionNubmer={}&reqType=getconfig",
      settings.bug_report_host, form_url_encode(std::string(app_id) + ".installer"),
      form_url_encode(version));
}

Result<BugReportConfig> get_bug_report_config(const Settings& settings, std::string_view app_id,
                                              std::string_view version) {
  if (!is_send_host(settings.bug_report_host)) {
    return fail(std::string(kConfigFailure));
  }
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
  // The status is not looked at; the body alone decides, so an error page that is not JSON fails
  // in the parser.
  return parse_bug_report_config(response->body);
}

namespace {

// An https address whose authority is written out. "https:///upload" parses with the host
// "upload", a bare name nobody configured: such an address is refused as a plain one would be.
bool is_https_address(std::string_view address) {
  auto url = Url::parse(address);
  if (!url || url->scheme() != "https" || url->host().empty()) {
    return false;
  }
  const std::size_t colon = address.find(':');
  const std::string_view rest = address.substr(colon + 1);
  return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/' && rest[2] != '\\';
}

}  // namespace

// Asks for the address without holding the lock and takes it only to store the result. On failure
// the slot stays as it was; if it is still empty, report_failure finds nothing to send to and
// returns false.
void fetch_bug_report_address(const Settings& settings, std::string app_id, std::string version,
                              const std::shared_ptr<ReportAddress>& slot) {
  if (!is_send_host(settings.bug_report_host)) {
    KLOG_INFO(kReport, "no bug report host is configured: error reports are off");
    return;
  }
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
    std::lock_guard lock(slot->mutex);
    slot->address = config->server_url;
  }
  KLOG_INFO("kestrel", "success get bug report config");
}

// The shared pointer is moved into the task, so the slot lives until the fetch is done even if the
// caller has let go of it.
Task<void> spawn_bug_report_address_fetch(const Settings& settings, std::string app_id,
                                          std::string version,
                                          std::shared_ptr<ReportAddress> slot) {
  // The task may outlive the caller's frame: it keeps its own copy of the settings.
  return spawn(
      [settings, app_id = std::move(app_id), version = std::move(version),
       slot = std::move(slot)]() { fetch_bug_report_address(settings, app_id, version, slot); });
}

namespace {

// The line an upload writes before it reads the log, so that the report shows which file it is.
void log_report_path(std::string_view app_id, std::string_view name) {
  if (const fs::path home = get_home_path(); !home.empty()) {
    KLOG_INFO(kReport, "log path is {}", path_quoted(report_log_path(home, app_id, name)));
  }
}

}  // namespace

// Returns whether there was an address to act on, not whether the report arrived: a refused
// address, an unreadable log and a failed upload all give true. False means the slot was busy or
// empty.
bool report_failure(const Settings& settings, ReportAddress& slot, std::string_view app_id,
                    std::string_view name, std::string_view version) {
  // Taken before anything else, so the time spent reading and compressing the log counts against
  // the deadline too.
  const auto cut = std::chrono::steady_clock::now() + settings.report_upload_cut;
  // Only tried, so a fetch holding the mutex cannot delay the end of the run. Once taken, the lock
  // is kept through the upload, because slot.address is read until then.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || slot.address.empty()) {
    return false;
  }
  KLOG_INFO("kestrel", "report error to {}", redact_userinfo(slot.address));
  if (!is_https_address(slot.address)) {
    KLOG_WARN(kReport, "bug report address {} is not https: no report uploaded",
              redact_userinfo(slot.address));
    return true;
  }
  log_report_path(app_id, name);
  auto report = prepare_error_report(settings, app_id, name, version);
  if (!report) {
    return true;
  }
  // Stored before the upload, so the slot has the report even when sending fails.
  slot.last_report = *report;
  upload_until(settings, slot.address, *report, cut);
  return true;
}

// For the id "com.example.app" and the name "Foo" this is
// Library/Logs/com.example.app.installer/Foo Installer.log under the home folder.
fs::path report_log_path(const fs::path& home, std::string_view app_id, std::string_view name) {
  return home / "Library" / "Logs" / (std::string(app_id) + ".installer") /
         (std::string(name) + " Installer.log");
}

// Lists the parts in the order they are sent, the compressed log last. Callers pass identity
// fields that are already redacted, as nothing is redacted here.
std::vector<FormPart> error_report_form(const Settings& settings, std::string_view app_id,
                                        std::string_view name, std::string_view version,
                                        std::string_view guid, std::string gzip) {
  const std::string os_type = "mac";
  std::vector<FormPart> form;
  // An empty filename and content type make multipart_body leave both out, which marks a plain
  // text field.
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

namespace {

std::string form_boundary(const std::vector<FormPart>& form, std::string_view guid) {
  std::string boundary = "------------------------kestrel";
  for (char c : guid) {
    if (c != '-') {
      boundary += c;
    }
  }
  // A boundary must occur in no part; one more character each time until it does not.
  auto occurs = [&form](const std::string& b) {
    return std::any_of(form.begin(), form.end(), [&b](const FormPart& p) {
      return p.value.find(b) != std::string::npos || p.name.find(b) != std::string::npos;
    });
  };
  // This ends, because a boundary longer than every name and value cannot occur in one.
  while (occurs(boundary)) {
    boundary += 'x';
  }
  return boundary;
}

}  // namespace

// Writes each part as a boundary line, headers, an empty line and the raw value. A text part comes
// out as --B, then Content-Disposition with its name, an empty line and "mac". Values are not
// escaped, so the boundary must be one that form_boundary found absent from them.
std::string multipart_body(const std::vector<FormPart>& form, std::string_view boundary) {
  std::string body;
  for (const FormPart& part : form) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, part.name);
    if (!part.filename.empty()) {
      body += fmt::format("; filename=\"{}\"", part.filename);
    }
    body += "\r\n";
    if (!part.content_type.empty()) {
      body += fmt::format("Content-Type: {}\r\n", part.content_type);
    }
    body += "\r\n";
    body += part.value;
    body += "\r\n";
  }
  body += fmt::format("--{}--\r\n", boundary);
  return body;
}

Result<ErrorReport> build_error_report(const Settings& settings, std::string_view app_id,
                                       std::string_view name, std::string_view version,
                                       std::string_view guid, std::string_view log,
                                       const PersonalNames& names) {
  ErrorReport report;
  report.guid = std::string(guid);
  // Redacted before compression: inside the gzip no rule could find anything.
  report.log_text = redact_outbound(log, names);
  auto gzip = gzip_bytes(report.log_text);
  if (!gzip) {
    return std::unexpected(gzip.error());
  }
  // The identity fields come from the page's product configuration; they are redacted all the
  // same, since whatever is sent goes through the same step. The constants need not.
  auto form =
      error_report_form(settings, redact_outbound(app_id, names), redact_outbound(name, names),
                        redact_outbound(version, names), guid, std::move(*gzip));
  // Needs the complete form: the compressed log is searched as well, and its bytes could contain
  // anything.
  const std::string boundary = form_boundary(form, guid);
  report.content_type = "multipart/form-data; boundary=" + boundary;
  report.body = multipart_body(form, boundary);
  // Taken over the finished body, so a later change to the body would make the hash wrong.
  report.sha256 = sha256_hex(report.body);
  return report;
}

Result<ErrorReport> prepare_error_report(const Settings& settings, std::string_view app_id,
                                         std::string_view name, std::string_view version) {
  fs::path home = get_home_path();
  if (home.empty()) {
    return fail("the home folder is unknown: there is no log to report");
  }
  fs::path log_path = report_log_path(home, app_id, name);
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported like a
  // missing log.
  if (!fs::exists(log_path, ec)) {
    return fail("there is no log file at " + log_path.string());
  }
  std::ifstream in(log_path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The input stream is tested, not the buffer: copying an empty file sets a failure flag on the
  // buffer only, so an empty log still makes a report.
  if (!in || in.bad()) {
    return fail("failed to read the log file " + log_path.string());
  }
  // A new id for each call, so two reports of the same log differ in their guid, file name and
  // boundary.
  return build_error_report(settings, app_id, name, version, make_uuid_v4(), buffer.str(),
                            this_machine_names());
}

bool upload_error_report(const Settings& settings, std::string_view address,
                         const ErrorReport& report) {
  return upload_until(settings, address, report, std::nullopt);
}

namespace {

// The upload, ended by `cut` when there is one: no setting of the report's own timeouts may hold
// the end of a failed run longer than its statistics are held.
bool upload_until(const Settings& settings, std::string_view address, const ErrorReport& report,
                  std::optional<std::chrono::steady_clock::time_point> cut) {
  // The log holds the home path and the machine id: it only ever travels encrypted.
  if (!is_https_address(address)) {
    KLOG_WARN(kReport, "bug report address {} is not https: no report uploaded",
              redact_userinfo(address));
    return false;
  }
  auto client = report_client(settings);
  if (!client) {
    return false;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = wire_address(address);
  // The check above covers only the first address; this extends the demand for https to redirects.
  request.https_only_redirects = true;
  request.headers = {{"Content-Type", report.content_type}};
  request.body = report.body;
  bound(settings, request);
  // Whether the cut comes before the report's own limit, so that a timeout is the cut's doing.
  bool cut_first = false;
  if (cut) {
    using std::chrono::milliseconds;
    // At least 1 ms, since a deadline already past would give zero or a negative limit. With a cut
    // of 10 s and 300 ms spent on the report, left is about 9700 ms, and a total limit of 30 s
    // shrinks to that.
    const auto left =
        std::max(milliseconds(1),
                 std::chrono::duration_cast<milliseconds>(*cut - std::chrono::steady_clock::now()));
    cut_first = left <= *request.total_timeout;
    request.connect_timeout = std::min(*request.connect_timeout, left);
    request.total_timeout = std::min(*request.total_timeout, left);
  }
  auto response = (*client)->send(request);
  if (!response) {
    // Logged only when the deadline was the tighter limit. A timeout under the report's own limit,
    // or another error, returns false without a line here.
    if (cut_first && response.error().kind == ErrorKind::timeout) {
      KLOG_INFO(kReport, "the error report was not sent within {} ms; the run ends without it",
                settings.report_upload_cut.count());
    }
    return false;
  }
  if (response->status >= 200 && response->status <= 299) {
    KLOG_INFO(kReport, "report data sent successfully!");
    return true;
  }
  KLOG_INFO(kReport, "Failed to send form data: {}", response->status);
  return false;
}

}  // namespace

// Gives its caller no result: a log that cannot be read ends the attempt quietly, and upload
// failures show at most in the log.
void report_error_to_server(const Settings& settings, std::string_view address,
                            std::string_view app_id, std::string_view name,
                            std::string_view version) {
  if (!is_https_address(address)) {
    KLOG_WARN(kReport, "bug report address {} is not https: no report uploaded",
              redact_userinfo(address));
    return;
  }
  log_report_path(app_id, name);
  if (auto report = prepare_error_report(settings, app_id, name, version)) {
    upload_error_report(settings, address, *report);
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
  // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH can end
  // the stream. The size must be set before next_out is taken, as resizing may move the buffer.
  out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  // zlib's input pointer is not const by default, but deflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  // Read before deflateEnd, which releases the compressor on success and failure alike.
  const auto written = stream.total_out;
  deflateEnd(&stream);
  // Anything but Z_STREAM_END means the output is incomplete.
  if (rc != Z_STREAM_END) {
    return fail(fmt::format("gzip compression failed ({})", rc));
  }
  // Cuts off the unused room, which would otherwise follow the gzip data as zero bytes.
  out.resize(written);
  return out;
}

// Reads the whole file into memory before compressing. A missing file gives "No such file or
// directory (os error 2)".
Result<std::string> compress_file_to_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before another call can change errno.
    int err = errno;
    return fail(fmt::format("{} (os error {})",
                            std::error_code(err, std::generic_category()).message(), err));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return fail("failed to read the log file");
  }
  // A compressed log is made to be sent: inside the gzip no redaction could find anything.
  return gzip_bytes(outbound_text(buffer.str()));
}

}  // namespace kestrel
