// The error report: when an installation run fails, the installer's own log file is gzipped and
// uploaded to the address that the bug-report service handed out for this run. Everything is best
// effort and bounded by Settings::report_connect_timeout / report_total_timeout (the upload after a
// failure also by report_upload_cut, counted from the failure); nothing here
// changes the outcome of the run. Log targets "kestrel::report" and "kestrel" as noted.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/task.h"
#include "net/http_client.h"

namespace kestrel {

struct BugReportConfig {
  std::string version;
  std::string server_url;  // the upload address
};

// One error report exactly as it is uploaded: what the window's Details show is what the
// bug-report service receives, byte for byte.
struct ErrorReport {
  std::string guid;
  std::string log_text;      // the log as redacted (redact_outbound), before compression
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;          // the request body as sent
  std::string sha256;        // of body, lowercase hexadecimal
};

// The upload address of one install command: empty until the configuration task fills it. The
// failure path only ever tries the lock, so it never waits for the configuration task.
struct ReportAddress {
  std::mutex mutex;
  std::string address;
  // The report the failure path built and tried to upload, kept for the error's Details (read
  // under the mutex); nothing while no report was built.
  std::optional<ErrorReport> last_report;
};

// An object with string "version" and "server_url" (other keys ignored), or an array of exactly
// two strings in that order. Anything else fails with "Failed to get bug report config".
Result<BugReportConfig> parse_bug_report_config(std::string_view body);

// "https://{bug report host}/bugreport/BugReport.php?appIdentifier={app_id}.installer
// &versionNubmer={version}&reqType=getconfig", values form-URL-encoded.
std::string bug_report_config_url(const Settings& settings, std::string_view app_id,
                                  std::string_view version);

// GETs the configuration; any failure (transport, body, JSON) is
// "Failed to get bug report config". The HTTP status is not looked at.
Result<BugReportConfig> get_bug_report_config(const Settings& settings, std::string_view app_id,
                                              std::string_view version);

// An empty bug-report host means error reports are off: the functions below then send nothing
// (get_bug_report_config fails at once, fetch_bug_report_address only logs
// "no bug report host is configured: error reports are off"), so there is never a request.

// The configuration task of an install command: logs "start get bug report config, {id},
// {version}", fetches the configuration and stores its server_url in `slot` (waiting for the
// lock), logging "get report url: {url}" and "success get bug report config"; on failure logs
// "Failed to get bug report config" and leaves the slot empty. The empty slot is the failure's
// only effect on the run, so nothing is returned.
void fetch_bug_report_address(const Settings& settings, std::string app_id, std::string version,
                              const std::shared_ptr<ReportAddress>& slot);
// The same in a task of its own (the caller keeps the handle; it joins when destroyed).
Task<void> spawn_bug_report_address_fetch(const Settings& settings, std::string app_id,
                                          std::string version, std::shared_ptr<ReportAddress> slot);

// The failure path of an install command: tries the slot's lock without waiting; when it is free
// and holds an address, logs "report error to {address}" and, while holding it, prepares the
// report, keeps it in the slot's last_report and uploads it. The upload ends at the latest
// Settings::report_upload_cut after the call began (logged when it is cut), whatever the report's
// own timeouts: a receiver that never answers holds a failed run's end no longer than its
// statistics. True when an upload was attempted.
bool report_failure(const Settings& settings, ReportAddress& slot, std::string_view app_id,
                    std::string_view name, std::string_view version);

// "{home}/Library/Logs/{app_id}.installer/{name} Installer.log".
std::filesystem::path report_log_path(const std::filesystem::path& home, std::string_view app_id,
                                      std::string_view name);

// The multipart form of one upload: app_id, app_detail_name, app_version, email, error_code,
// os_type, guid, uid and the file part "upload1" named "{guid}-mac.zip", in this order.
std::vector<FormPart> error_report_form(const Settings& settings, std::string_view app_id,
                                        std::string_view name, std::string_view version,
                                        std::string_view guid, std::string gzip_bytes);

// The multipart/form-data body of `form`: each part with its Content-Disposition (and filename),
// a Content-Type only where the part names one, parts separated by "--{boundary}" lines.
std::string multipart_body(const std::vector<FormPart>& form, std::string_view boundary);

// The report for `log` (the log file's text): redacted against `names`, gzipped, put into the
// form with `guid` and serialised under a boundary derived from the guid that occurs in no part.
// Fails only when compression fails.
Result<ErrorReport> build_error_report(const Settings& settings, std::string_view app_id,
                                       std::string_view name, std::string_view version,
                                       std::string_view guid, std::string_view log,
                                       const PersonalNames& names);

// The report that would be sent now (for a preview, so nothing is logged): reads the log file
// and builds the report with a fresh guid against this machine's names. Fails (nothing to report)
// without a home folder or a readable log file.
Result<ErrorReport> prepare_error_report(const Settings& settings, std::string_view app_id,
                                         std::string_view name, std::string_view version);

// POSTs report.body as it is to `address` (https only). Logs "report data sent successfully!"
// for a 2xx answer, "Failed to send form data: {status}" for another; true for a 2xx answer.
bool upload_error_report(const Settings& settings, std::string_view address,
                         const ErrorReport& report);

// prepare_error_report, then upload_error_report to `address`. Logs "log path is {path}", then
// "report data sent successfully!" for a 2xx answer or "Failed to send form data: {status}".
// No home, no log file, a compression or transport error: ends without uploading or a message.
// Returns nothing: a report that did not go out changes nothing for the failed run.
void report_error_to_server(const Settings& settings, std::string_view address,
                            std::string_view app_id, std::string_view name,
                            std::string_view version);

// One gzip member (deflate level 6, header without file name or time stamp) of `bytes`.
Result<std::string> gzip_bytes(std::string_view bytes);
// gzip_bytes of the whole file, redacted first (outbound_text); open and read errors are
// returned.
Result<std::string> compress_file_to_bytes(const std::filesystem::path& path);

}  // namespace kestrel
