// Silent mode's part of the page that reports the user's journey: every state reached goes to
// post_state_to_tracer, one after another and in order, as the page sends them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/serial_worker.h"

namespace kestrel {

class Commands;

// The page's product configuration, as compiled into the page.
struct PageConfig {
  std::string name;
  std::string app_id;
  std::string company;
  std::string business;
  std::string product;  // the page's "app"
  std::string brand;
  std::string feed_url;
};

// Sends the state reports on a task of its own, one after another and in order; "Success" and
// "Error" are waited for with wait_idle(). A trace address gets "?state=" and "&nocache=" as on
// the page.
class Reporter {
 public:
  Reporter(Commands& commands, const PageConfig& page, std::string device_id,
           std::string trace_url);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Reports a state unless it is the one reported last.
  void report(const std::string& state, const std::string& detail = {});
  // Returns once every report so far has been sent and its statistics record posted (the
  // commands bound that wait).
  void wait_idle();

 private:
  void send(const std::string& state, const std::string& detail);

  Commands& commands_;
  const PageConfig& page_;
  std::string device_id_;
  std::string trace_url_;
  std::mutex mutex_;
  std::string last_;
  SerialWorker worker_;  // last: it ends, running what is queued, before the members it uses go
};

// The "Error" report's detail: the failure's text first, then its kind ("Download failed
// [network]"), so statistics can be counted by kind without parsing texts.
std::string error_report_detail(std::string_view message, std::string_view kind);

}  // namespace kestrel
