#include "app/state_reports.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "core/escape.h"
#include "core/log.h"
#include "net/http_client.h"
#include "net/url.h"

namespace kestrel {
namespace {

constexpr const char* kTarget = "kestrel";

// A page reports a handful of states; more than this waiting means the statistics server is not
// answering, and the newest record is dropped rather than kept without bound.
constexpr std::size_t kMaxStatisticsQueued = 64;
// How long the end of the process may wait for statistics posts.
constexpr std::chrono::seconds kStatisticsWait{2};
// A post on the shipped client ends within a fraction of a second of being cut; a service that
// ignores the cut is not waited for much longer.
constexpr std::chrono::milliseconds kCutGrace{500};

// On the statistics task: its request in flight ends once a drain gives up on it.
void watch_cut_on_this_thread(const std::atomic<bool>& cut) {
  abandon_requests_on_this_thread_when(&cut);
}

// A statistics detail without address credentials and with the home folder written as "~": the
// page quotes failure texts there, and those may name files under the home folder.
std::string public_detail(std::string_view detail, const std::filesystem::path& home) {
  std::string text = redact_userinfo_in_text(detail);
  const std::string prefix = home.string();
  if (prefix.size() <= 1) {
    return text;
  }
  // Copied piece by piece rather than replaced in place, which GCC 12 misreads as an overlapping
  // copy (-Wrestrict) once inlined.
  std::string shown;
  std::size_t from = 0;
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, from)) {
    shown.append(text, from, at - from);
    shown += '~';
    from = at + prefix.size();
  }
  shown.append(text, from);
  return shown;
}

}  // namespace

StateReports::StateReports(AppHandle& app, Reports& reports, Places& places)
    : app_(app),
      reports_(reports),
      places_(places),
      statistics_("statistics", kMaxStatisticsQueued, watch_cut_on_this_thread) {}

// Closing still posts what is queued (the last reports, "Success" and "Quit", matter most), within
// the same bound as any wait for them.
StateReports::~StateReports() {
  wait_for_statistics();
}

void StateReports::wait_for_statistics() {
  if (const std::size_t dropped = statistics_.drain_for(kStatisticsWait, kCutGrace); dropped > 0) {
    KLOG_WARN(kTarget, "statistics: {} record(s) not posted after {} s are dropped", dropped,
              kStatisticsWait.count());
  }
}

void StateReports::report(const StateReport& report) {
  KLOG_INFO(kTarget, "postStateToTracker {},  {}", report.state, report.url);
  // The navigation happens here, in the page's order; the post (which may wait for a slow server)
  // on the statistics task.
  if (!report.url.empty()) {
    app_.eval(kTracerWindow, navigate_script(report.url));
  }
  const auto type = statistics_type(report.state);
  if (!type) {
    KLOG_WARN(kTarget, "Unknown state: {}", report.state);
    return;
  }
  StatisticsRecord record{std::string(*type), report.app_id, report.device_id, report.business,
                          public_detail(report.detail, places_.home())};
  const bool queued = statistics_.try_post([&reports = reports_, record = std::move(record)] {
    try {
      reports.post_statistics(record);
    } catch (const std::exception& e) {
      KLOG_WARN(kTarget, "statistics post failed: {}", e.what());
    } catch (...) {
      KLOG_WARN(kTarget, "statistics post failed");
    }
  });
  if (!queued) {
    KLOG_WARN(kTarget, "{} statistics records are waiting, one more is dropped",
              kMaxStatisticsQueued);
  }
}

std::string navigate_script(std::string_view url) {
  return "window.location.replace(" + js_string_literal(url) + ")";
}

std::optional<std::string_view> statistics_type(std::string_view state) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"Startup", "startup"},    {"Parsing", "parse"},   {"Downloading", "download"},
      {"Installing", "install"}, {"Success", "success"}, {"Error", "error"},
      {"Quit", "quit"},          {"Paused", "pause"},    {"Cancelled", "cancel"}};
  for (const auto& [name, type] : kTypes) {
    if (name == state) {
      return type;
    }
  }
  return std::nullopt;
}

}  // namespace kestrel
