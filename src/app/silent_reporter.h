// Silent mode's part of the page that reports the user's journey: every state reached goes to
// post_state_to_tracer, one after another and in order, as the page sends them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/task.h"

namespace kestrel {

class Dispatcher;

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

// Sends the state reports on a task of its own; "Success" and "Error" are waited for with
// wait_idle(). A trace address gets "?state=" and "&nocache=" as on the page.
class Reporter {
 public:
  Reporter(Dispatcher& dispatcher, const PageConfig& page, std::string device_id,
           std::string trace_url);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Reports a state unless it is the one reported last.
  void report(const std::string& state, const std::string& detail = {});
  // Returns once every report so far has been sent.
  void wait_idle();

 private:
  void run();

  Dispatcher& dispatcher_;
  const PageConfig& page_;
  std::string device_id_;
  std::string trace_url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::string last_;
  bool busy_ = false;
  bool closing_ = false;
  Task<void> worker_;  // last: joined before the members it uses go away
};

// The "Error" report's detail: the failure's text first, then its kind ("Download failed
// [network]"), so statistics can be counted by kind without parsing texts.
std::string error_report_detail(std::string_view message, std::string_view kind);

}  // namespace kestrel
