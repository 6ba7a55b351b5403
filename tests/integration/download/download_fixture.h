// Shared set-up of the download integration tests: no proxy from the environment, the throwaway
// CA through the settings seam, short timeouts, a temp folder, and helpers to run a download
// while collecting its progress.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

  // Every progress message sent on a fresh channel while `body` runs with its sending end.
  template <class F>
  static std::vector<ProgressMessage> collect_progress(F&& body) {
    auto [tx, rx] = make_channel<ProgressMessage>(100);
    auto collector = spawn([captured = std::move(rx)]() mutable {
      auto receiver = std::move(captured);
      std::vector<ProgressMessage> got;
      while (auto m = receiver.receive()) {
        got.push_back(std::move(*m));
      }
      return got;
    });
    body(std::move(tx));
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

  test::ScopedEnv no_http_proxy_{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv no_http_proxy_lower_{"http_proxy", std::nullopt};
  test::ScopedEnv no_https_proxy_{"HTTPS_PROXY", std::nullopt};
  test::ScopedEnv no_https_proxy_lower_{"https_proxy", std::nullopt};
  test::TempDir dir_{"kestrel-download-it"};
};

}  // namespace kestrel::download_test
