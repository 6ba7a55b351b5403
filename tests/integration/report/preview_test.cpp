// The error's Details through the page command, over the real report code and a loopback HTTPS
// bug-report service: the hash shown is the hash of the body the service received.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/services.h"
#include "core/settings.h"
#include "report/outbound.h"
#include "support/recording_handle.h"
#include "support/test_servers.h"
#include "unit/app/fake_services.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The real reports, telling the world when the configuration fetch has filled the slot, so the
// run can fail at the point where its report is due.
class SignallingReports final : public Reports {
 public:
  SignallingReports(Reports& real, test::FakeWorld& world) : real_(real), world_(world) {}
  void post_statistics(const StatisticsRecord& record) override { real_.post_statistics(record); }
  void fetch_bug_report_address(const std::string& app_id, const std::string& version,
                                const std::shared_ptr<ReportAddress>& slot) override {
    // The real fetch has to return before the count goes up: a run waiting on fetches_done would
    // otherwise wake while the slot is still empty. The count rises after a failed fetch too, so
    // it means "finished", not "address found".
    real_.fetch_bug_report_address(app_id, version, slot);
    world_.locked([&] { ++world_.fetches_done; });
  }
  void report_failure(ReportAddress& slot, std::string_view app_id, std::string_view name,
                      std::string_view version) override {
    real_.report_failure(slot, app_id, name, version);
  }
  std::optional<ErrorReport> prepare_error_report(std::string_view app_id, std::string_view name,
                                                  std::string_view version) override {
    return real_.prepare_error_report(app_id, name, version);
  }

 private:
  // Both are borrowed, so the wrapped reports and the world must outlive this object.
  Reports& real_;
  test::FakeWorld& world_;
};

TEST(ErrorReportPreview, TheShownHashIsTheHashOfTheReceivedBody) {
  test::TempDir home("kestrel-home");
  test::ScopedEnv home_env("HOME", home.path().string());
  // The path is built from the same app id and name that the install call passes below, because
  // the report looks for its log there under HOME. The line holds the full home path so that its
  // shortening can be checked at the end.
  test::write_file(home /
                       "Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway "
                       "Installer.log",
                   "[2027-01-04][08:00:01][ERROR][kestrel] failed to install app: " +
                       home.path().string() + "/x.7z is damaged\n");

  // Started before the configuration service, whose answer has to contain this server's URL. It
  // speaks HTTPS because a plain http upload address is refused and nothing would be sent.
  test::FaultServer upload({.routes = {{"/upload", {{"body", "thanks"}}}}, .https = true});
  ASSERT_TRUE(upload.ok());
  const json config = {{"version", "9"}, {"server_url", upload.url("/upload")}};
  test::FaultServer service(
      {.routes = {{"/bugreport/BugReport.php", {{"body", config.dump()}}}}, .https = true});
  ASSERT_TRUE(service.ok());

  Settings settings = product_settings();
  settings.ca_file = test::test_ca().ca_file.string();
  settings.bug_report_host = service.host();
  settings.report_connect_timeout = 30s;
  settings.report_total_timeout = 30s;
  // Longer than the 30 s total timeout, so a slow machine reaches the request's own limit before
  // the cut could drop the upload.
  settings.report_upload_cut = 60s;
  settings.placeholder_email = "nobody@example.invalid";

  auto world = std::make_shared<test::FakeWorld>();
  test::FakeWorld* w = world.get();
  // Captures the raw pointer: a shared_ptr to the world stored inside the world's own run would
  // keep it alive forever.
  world->run = [w](const AppInfo&, RunEvents&, std::stop_token) -> Result<void> {
    // Failing earlier would find no upload address in the slot, and the report would be skipped.
    w->wait_until([&] { return w->fetches_done > 0; });
    return fail("Download failed");
  };
  test::FakeServices fakes(world);
  // Declared before the wrapper that keeps a reference to it, so it is destroyed after it.
  ProductReports real(settings);
  SignallingReports reports(real, *world);
  test::RecordingHandle handle;
  Commands commands(handle, AppServices{fakes, reports, fakes, fakes}, test::start_up());
  Dispatcher dispatcher(commands);

  ASSERT_TRUE(dispatcher.call("install", {{"name", "Tamrisk Clipway"},
                                          {"appId", "com.tamrisk.clipway"},
                                          {"feedUrl", "https://dl.example/latest-mac.yml"},
                                          {"business", "video"},
                                          {"product", "halcyra"},
                                          {"brand", "tamrisk"},
                                          {"installDir", ""},
                                          {"createShortcut", false}}));
  auto answer = dispatcher.call("error_report_preview", json::object());
  ASSERT_TRUE(answer) << answer.error().text();

  const auto received = upload.requests();
  // Exactly one request: asking for the preview must not upload a second time.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(answer->at("sent"), json(true));
  // Each built report gets a fresh guid, so a preview that rebuilt the report would show another
  // hash than the one computed here from the received bytes.
  EXPECT_EQ(answer->at("sha256").get<std::string>(), sha256_hex(received[0].body));
  EXPECT_EQ(answer->at("bytes").get<std::size_t>(), received[0].body.size());
  const std::string text = answer->at("text").get<std::string>();
  // The home folder is cut to "~", so "<home>/x.7z" in the log reads "~/x.7z"; the next check
  // makes sure the full path is left nowhere else in the text.
  EXPECT_NE(text.find("failed to install app: ~/x.7z is damaged"), std::string::npos) << text;
  EXPECT_EQ(text.find(home.path().string()), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrel
