#include "install/events.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/recording_handle.h"

namespace kestrel {
namespace {

struct PayloadCase {
  InstallStatePayload payload;
  std::string json;
};

TEST(InstallEvents, StatePayloadJsonIsExact) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const PayloadCase cases[] = {
      {{InstallState::Parsing, {}, {}, {}},
       R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
      {{InstallState::Downloading, {}, 0.0, 0},
       R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})"},
      {{InstallState::Downloading, {}, 50.0, 200},
       R"({"state":"Downloading","role":null,"progress":50.0,"total_bytes":200})"},
      {{InstallState::Downloading, {}, 100.0 / 3.0, 18446744073709551615ull},
       R"({"state":"Downloading","role":null,"progress":33.333333333333336,"total_bytes":18446744073709551615})"},
      {{InstallState::Installing, "node_modules", nan, 0},
       R"({"state":"Installing","role":"node_modules","progress":null,"total_bytes":0})"},
      {{InstallState::Installing, "installer", inf, {}},
       R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})"},
      {{InstallState::Installing, "a\"b\u2028", 0.1, 7},
       R"({"state":"Installing","role":"a\"b)"
       "\u2028"
       R"(","progress":0.1,"total_bytes":7})"},
      {{InstallState::Quit, {}, {}, {}},
       R"({"state":"Quit","role":null,"progress":null,"total_bytes":null})"},
      // Download progress after a resume says how much was on disk already; 0 is said too.
      {{InstallState::Downloading, {}, 75.0, 400, 250},
       R"({"state":"Downloading","role":null,"progress":75.0,"total_bytes":400,"resumed_bytes":250})"},
      {{InstallState::Downloading, {}, 0.0, 400, 0},
       R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":400,"resumed_bytes":0})"},
      // The step after the downloads says the connections they took.
      {{InstallState::Installing, "ffmpeg", 0.0, 9, std::nullopt, "ffmpeg 1, installer 8"},
       R"({"state":"Installing","role":"ffmpeg","progress":0.0,"total_bytes":9,)"
       R"("connections":"ffmpeg 1, installer 8"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.payload), c.json);
  }
}

TEST(InstallEvents, StateNamesInDeclarationOrder) {
  const char* names[] = {"Parsing", "Downloading", "Installing", "Startup",
                         "Error",   "Complete",    "Quit"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(install_state_name(static_cast<InstallState>(i)), names[i]);
  }
}

TEST(InstallEvents, ResultJsonKeepsNullMessageOnSuccess) {
  EXPECT_EQ(to_json_text(InstallResult{false, std::nullopt}),
            R"({"error":false,"message":null,"kind":null,"detail":null,"context":null})");
  EXPECT_EQ(
      to_json_text(InstallResult{true, "Download failed"}),
      R"({"error":true,"message":"Download failed","kind":null,"detail":null,"context":null})");
  EXPECT_EQ(to_json_text(InstallResult{true, ""}),
            R"({"error":true,"message":"","kind":null,"detail":null,"context":null})");
}

TEST(InstallEvents, FailureResultCarriesKindDetailAndKnownContextOnly) {
  Error e("Download failed", ErrorKind::http, "404 Not Found: https://a:b@dl.example/x.7z");
  e.status = 404;
  e.host = "dl.example";
  EXPECT_EQ(
      to_json_text(failure_result(e)),
      R"({"error":true,"message":"Download failed","kind":"http","detail":"404 Not Found: https://dl.example/x.7z","context":{"host":"dl.example","status":404}})");
  // The context keys come in one order whatever was set first.
  Error all("x", ErrorKind::tls);
  all.status = 1;
  all.required_bytes = 2;
  all.issuer = "I";
  all.host = "h";
  EXPECT_EQ(
      to_json_text(failure_result(all)),
      R"({"error":true,"message":"x","kind":"tls","detail":null,"context":{"host":"h","issuer":"I","required_bytes":2,"status":1}})");
  // with_message keeps what the inner step found.
  EXPECT_EQ(
      to_json_text(failure_result(e.with_message("Failed to parse yml"))),
      R"({"error":true,"message":"Failed to parse yml","kind":"http","detail":"404 Not Found: https://dl.example/x.7z","context":{"host":"dl.example","status":404}})");
}

TEST(InstallEvents, UserinfoIsRemovedFromEveryAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h/x", "https://h/x"},
      {"http://user@proxy:3128", "http://proxy:3128"},
      {"a https://u:p@h/x and socks5://x:y@[::1]:1080/ end",
       "a https://h/x and socks5://[::1]:1080/ end"},
      {"https://u:p@w@h?q=a@b#c@d", "https://h?q=a@b#c@d"},
      {"https://h/path@x", "https://h/path@x"},
      {"\"https://u:p@h\" 'ftp://a@b'", "\"https://h\" 'ftp://b'"},
      {"no address: user@example.com", "no address: user@example.com"},
      {"https://@h", "https://h"},
      // A proxy value typed by hand: the password's "#" or "/" is not the end of the address.
      {"proxy http://u:pa#ss@proxy:8080 refused", "proxy http://proxy:8080 refused"},
      {"via http://u:p/q?r@proxy:3128.", "via http://proxy:3128."},
      {"(https://u:%23p@h/x)", "(https://h/x)"},
      {"://@", "://"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(redact_userinfo_in_text(in), out) << in;
  }
}

TEST(InstallEvents, PercentageIsCappedAndZeroTotalIsNotFinite) {
  EXPECT_EQ(percentage(50, 100), 50.0);
  EXPECT_EQ(percentage(150, 100), 100.0);
  EXPECT_EQ(percentage(0, 100, 90.0), 0.0);
  EXPECT_EQ(percentage(99, 100, 90.0), 99.0 / 100.0 * 90.0);
  EXPECT_TRUE(std::isnan(percentage(0, 0)));
  EXPECT_EQ(to_json_text(InstallStatePayload{InstallState::Downloading, {}, percentage(5, 0), 0}),
            R"({"state":"Downloading","role":null,"progress":null,"total_bytes":0})");
  EXPECT_EQ(
      to_json_text(InstallStatePayload{InstallState::Downloading, {}, percentage(300, 200), 200}),
      R"({"state":"Downloading","role":null,"progress":100.0,"total_bytes":200})");
}

TEST(InstallEvents, EmitHelpersUseTheEventNames) {
  test::RecordingHandle handle;
  emit_state(handle, InstallState::Installing, "installer");
  emit_finished(handle, InstallResult{true, "exec 7z error"});
  const auto calls = handle.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].label, "install_state_changed");
  EXPECT_EQ(calls[0].text,
            R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})");
  EXPECT_EQ(calls[1].label, "install_finished");
  EXPECT_EQ(calls[1].text,
            R"({"error":true,"message":"exec 7z error","kind":null,"detail":null,"context":null})");
}

}  // namespace
}  // namespace kestrel
