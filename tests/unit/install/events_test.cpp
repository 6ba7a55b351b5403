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
  EXPECT_EQ(to_json_text(InstallResult{false, std::nullopt}), R"({"error":false,"message":null})");
  EXPECT_EQ(to_json_text(InstallResult{true, "Download failed"}),
            R"({"error":true,"message":"Download failed"})");
  EXPECT_EQ(to_json_text(InstallResult{true, ""}), R"({"error":true,"message":""})");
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
  EXPECT_EQ(calls[1].text, R"({"error":true,"message":"exec 7z error"})");
}

}  // namespace
}  // namespace kestrel
