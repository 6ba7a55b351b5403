// The page's reports of its own state (post_state_to_tracer): each is logged, navigates the trace
// window when it carries an address, and becomes a statistics record posted on a task of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.h"
#include "core/app_handle.h"
#include "core/serial_worker.h"

namespace kestrel {

// One report as the page sends it.
struct StateReport {
  std::string state;  // the page's state name: "Startup", "Parsing", ...
  std::string app_id;
  std::string device_id;
  std::string url;  // the tracking address to load in the trace window; empty: none
  std::string business;
  std::string detail;
};

class StateReports {
 public:
  StateReports(AppHandle& app, Reports& reports, Places& places);
  // Posts the records still queued (waiting as wait_for_statistics does), then ends their task.
  ~StateReports();
  StateReports(const StateReports&) = delete;
  StateReports& operator=(const StateReports&) = delete;

  // Logs "postStateToTracker {state},  {url}", navigates the trace window when `url` is not empty,
  // and hands the statistics record of a known state to the statistics task ("Unknown state: "
  // is logged for any other). Never waits for the network: the caller's thread keeps the page's
  // order. The records go one post at a time; past 64 waiting, the newest is dropped and logged.
  void report(const StateReport& report);

  // Returns once every statistics record handed over so far has been posted (or has failed), but
  // waits at most 2 s: a statistics server that does not answer must not keep a finished installer
  // running. Past that, the records left are dropped (logged) and the post in flight is ended.
  void wait_for_statistics();

 private:
  AppHandle& app_;
  Reports& reports_;
  Places& places_;
  // The statistics posts, one at a time on one task, so they never pile up as threads and none
  // outlives this object. The records do not depend on each other's order; the queue just keeps
  // them as they came. Last: its task ends before the members it uses go away.
  SerialWorker statistics_;
};

// The script that points a window at `url`: window.location.replace("...") with the url as a
// script string literal (js_string_literal), so no url can end the literal and run script.
std::string navigate_script(std::string_view url);

// The statistics type of a page state ("Startup" -> "startup"), or nothing for any other text.
std::optional<std::string_view> statistics_type(std::string_view state);

}  // namespace kestrel
