// Shared set-up of the download integration tests: no proxy from the environment, the throwaway
// CA through the settings seam, short timeouts, a temp folder, and helpers to run a download
// while collecting its progress.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/run.h"
#include "core/settings.h"
#include "core/task.h"
#include "download/progress.h"
#include "net/http_client.h"
#include "support/test_servers.h"

namespace kestrel::download_test {

using namespace std::chrono_literals;

class DownloadTest : public ::testing::Test {
 protected:
  Settings settings_ = product_settings();

  void SetUp() override {
    settings_.ca_file = test::test_ca().ca_file.string();
    settings_.default_timeout = 2s;
    settings_.component_timeout = 2s;
    settings_.retry_delays = {1ms};
  }

  std::shared_ptr<const HttpClient> client(std::chrono::milliseconds timeout = 2s) {
    auto c = create_http_client(settings_, timeout);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // Every progress message sent on a fresh channel while `body` runs with a run of its own that
  // reports to it (its clock over the settings' limits, on run_now_ when a test set one).
  template <class F>
  std::vector<ProgressMessage> collect_progress(F&& body) {
    auto [tx, rx] = make_channel<ProgressMessage>(100);
    auto collector = spawn([captured = std::move(rx)]() mutable {
      auto receiver = std::move(captured);
      std::vector<ProgressMessage> got;
      while (auto m = receiver.receive()) {
        got.push_back(std::move(*m));
      }
      return got;
    });
    {
      RunContext run(run_clock_limits(settings_), run_cancel_, run_now_);
      run.report_progress_to(std::move(tx));
      body(run);
    }
    auto joined = collector.join();
    return joined ? *joined : std::vector<ProgressMessage>{};
  }

  static std::vector<std::string> ranges_of(const std::vector<test::RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      out.push_back(r.header("Range").value_or("-"));
    }
    return out;
  }

  // The time source and the cancel signal of the runs collect_progress makes; unset: real time,
  // never cancelled.
  RunClock::Now run_now_;
  std::stop_token run_cancel_;
  // A run for the calls that report to no one.
  const RunContext run_{RunClock::Limits{}};

  test::ScopedEnv no_http_proxy_{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv no_http_proxy_lower_{"http_proxy", std::nullopt};
  test::ScopedEnv no_https_proxy_{"HTTPS_PROXY", std::nullopt};
  test::ScopedEnv no_https_proxy_lower_{"https_proxy", std::nullopt};
  test::TempDir dir_{"kestrel-download-it"};
};

}  // namespace kestrel::download_test
