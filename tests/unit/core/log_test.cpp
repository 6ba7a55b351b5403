#include "core/log.h"

#include <atomic>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/escape.h"
#include "kestrel/product_config.h"
#include "support/test_servers.h"

namespace kestrel::log {
namespace {

using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

const std::regex kLine(
    R"(^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[([A-Z]+)\]\[([^\]]+)\] (.*)$)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return buf;
}

TEST(LogFormatTest, LineHasUtcStampLevelTargetAndMessage) {
  // Kathmandu is UTC+5:45: a local stamp would differ from UTC in hours and minutes.
  ScopedEnv tz("TZ", "<+0545>-5:45");
  tzset();
  LogCapture log(Level::Info);
  const std::time_t before = std::time(nullptr);
  KLOG_INFO("kestrel", "quit app");
  const std::time_t after = std::time(nullptr);

  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 1u) << log.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[7], "INFO");
  EXPECT_EQ(m[8], "kestrel");
  EXPECT_EQ(m[9], "quit app");
  const std::string stamp = lines[0].substr(0, 22);
  EXPECT_TRUE(stamp == utc_stamp(before) || stamp == utc_stamp(after))
      << stamp << " vs UTC " << utc_stamp(before);
  unsetenv("TZ");
  tzset();
}

TEST(LogFormatTest, EveryLevelHasItsNameAndMultiLineMessagesStayOnOneLine) {
  LogCapture log(Level::Trace);
  KLOG_ERROR("kestrel::report", "e");
  KLOG_WARN("kestrel::util", "w");
  KLOG_INFO("kestrel::parser", "i");
  KLOG_DEBUG("kestrel::download", "d");
  KLOG_TRACE("kestrel", "t");
  KLOG_INFO("kestrel", "first\nsecond");

  EXPECT_EQ(level_name(Level::Error), "ERROR");
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 6u) << log.text();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ERROR", "kestrel::report"},   {"WARN", "kestrel::util"}, {"INFO", "kestrel::parser"},
      {"DEBUG", "kestrel::download"}, {"TRACE", "kestrel"},      {"INFO", "kestrel"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[7], expected[i].first);
    EXPECT_EQ(m[8], expected[i].second);
  }
  // A line break inside a message is written out, so every line of the file is one record.
  EXPECT_EQ(lines[5].substr(lines[5].size() - 14), " first\\nsecond");
}

TEST(LogThresholdTest, DebugOnlyForTheWholeArgument) {
  struct Case {
    std::vector<std::string> args;
    Level expected;
  };
  const Case cases[] = {
      {{}, Level::Info},
      {{"--debug"}, Level::Debug},
      {{"installer", "--source", "web", "--debug"}, Level::Debug},
      {{"--debug", "--feed-url", "x"}, Level::Debug},
      {{"--debug=1"}, Level::Info},
      {{"--Debug"}, Level::Info},
      {{"-debug"}, Level::Info},
      {{"--debugger"}, Level::Info},
      {{"x--debug"}, Level::Info},
      {{" --debug"}, Level::Info},
      {{"debug"}, Level::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threshold_from_args(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(LogThresholdTest, DebugLinesReachBothOutputsOnlyWithDebug) {
  for (const bool debug : {false, true}) {
    const std::vector<std::string> args =
        debug ? std::vector<std::string>{"app", "--debug"} : std::vector<std::string>{"app"};
    int formatted = 0;
    auto costly = [&] { return ++formatted; };
    ::testing::internal::CaptureStdout();
    std::string file_text;
    {
      LogCapture log(threshold_from_args(args));
      KLOG_DEBUG("kestrel", "debug line {}", costly());
      KLOG_INFO("kestrel", "info line");
      file_text = log.text();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const std::string& text : {file_text, out}) {
      EXPECT_EQ(text.find("[DEBUG][kestrel] debug line 1") != std::string::npos, debug) << text;
      EXPECT_NE(text.find("[INFO][kestrel] info line"), std::string::npos) << text;
    }
    // Below the threshold the arguments are not even evaluated.
    EXPECT_EQ(formatted, debug ? 1 : 0);
  }
}

TEST(LogFileTest, OldFileKeptUpTo40000BytesAndDeletedAbove) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{0, true}, Case{39'999, true}, Case{40'000, true}, Case{40'001, false},
                       Case{200'000, false}}) {
    TempDir dir;
    const auto file = dir / "Logs" / "app.log";
    const std::string old(c.size, 'x');
    test::write_file(file, old);
    ASSERT_TRUE(init(file, Level::Info));
    KLOG_INFO("kestrel", "new run");
    shutdown();
    const std::string text = read_file(file);
    const std::string expected_prefix = c.kept ? old : "";
    EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix) << c.size;
    const auto rest = text.substr(expected_prefix.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\[[^\n]*\] new run\n)"))) << c.size << rest;
  }
}

TEST(LogFileTest, CreatesTheFolderWithParents) {
  TempDir home;
  const auto file = log_file_path(home.path(), product::kBundleIdentifier, product::kProductName);
  EXPECT_EQ(file,
            home / "Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log");
  ASSERT_TRUE(init(file, Level::Info));
  EXPECT_EQ(current_file(), file);
  KLOG_INFO("kestrel", "hello");
  shutdown();
  EXPECT_TRUE(current_file().empty());
  EXPECT_NE(read_file(file).find("[INFO][kestrel] hello"), std::string::npos);
}

TEST(LogFileTest, FolderThatCannotBeCreatedIsAClearError) {
  TempDir dir;
  // A regular file where a folder must go fails even for root, unlike permission bits.
  test::write_file(dir / "Library", "not a folder");
  auto result = init(dir / "Library/Logs/app/app.log", Level::Info);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("Could not create the log folder"), std::string::npos)
      << result.error().text();
  EXPECT_NE(result.error().text().find((dir / "Library/Logs/app").string()), std::string::npos);

  // A folder where the file must go: the folder exists but the file cannot be opened.
  std::filesystem::create_directories(dir / "logs/app.log");
  auto unopenable = init(dir / "logs/app.log", Level::Info);
  ASSERT_FALSE(unopenable);
  EXPECT_NE(unopenable.error().text().find("Could not open the log file"), std::string::npos)
      << unopenable.error().text();
  EXPECT_TRUE(current_file().empty());
}

TEST(LogConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  LogCapture log(Level::Info);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(200 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        KLOG_INFO("kestrel::download", "t{} n{} {}", t, i, body);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::map<int, int> next;
  const std::regex message(R"(t(\d) n(\d+) ([a-z]+))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string msg = m[9];
    std::smatch mm;
    ASSERT_TRUE(std::regex_match(msg, mm, message)) << msg.substr(0, 80);
    const int t = std::stoi(mm[1]);
    EXPECT_EQ(mm[3].str(), std::string(200 + t * 50, static_cast<char>('a' + t)));
    // Each thread's lines keep their order.
    EXPECT_EQ(std::stoi(mm[2]), next[t]++);
  }
}

TEST(LogEscapeTest, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text, UTF-8 \xc3\xa9 and a \\ backslash",
       "plain text, UTF-8 \xc3\xa9 and a \\ backslash"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a", "bell\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"rtl\u202egnp.exe \u2066x\u2069 \u2028 \u200e",
       "rtl\\u202egnp.exe \\u2066x\\u2069 \\u2028 \\u200e"},
      {"dash\u2014 quote\u201d", "dash\u2014 quote\u201d"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control(c.in), c.out) << c.out;
  }
}

TEST(LogEscapeTest, AForgedLineStaysInsideItsOwnLine) {
  LogCapture log(Level::Info);
  KLOG_INFO("kestrel", "trace url {}",
            "https://t.example/\n[2024-05-01][13:45:07][ERROR][kestrel] forged\x1b]0;title\x07");
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(log.has_line("INFO", "kestrel",
                           "trace url https://t.example/\\n[2024-05-01][13:45:07][ERROR][kestrel] "
                           "forged\\x1b]0;title\\x07"))
      << log.text();
}

// The writer owns redaction: whatever a caller formats, no address's password reaches a line.
TEST(LogRedactTest, NoAddressPasswordReachesAnyLine) {
  LogCapture log(Level::Debug);
  const char* const messages[] = {
      "start download component app 1.0, url: http://alice:secret@127.0.0.1:8080/app.7z md5: x",
      "Failed to download 1/3 HTTPS://alice:secret@h.example/f.7z: timeout",
      "redirect to ftp://bob:secret@h.example/x, refused",
      "proxy http://alice:se/cret@proxy:3128 refused",
      "split http://alice:secr\net@h.example/x",
      "two https://a:secret@h/x and https://b:secret@h/y",
  };
  for (const char* message : messages) {
    KLOG_INFO("kestrel", "{}", message);
    KLOG_DEBUG("kestrel", "{}", message);
  }
  KLOG_INFO("http://alice:secret@h/x", "target too");
  EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("cret"), std::string::npos) << log.text();
  EXPECT_TRUE(log.has_line("INFO", "kestrel",
                           "start download component app 1.0, url: http://127.0.0.1:8080/app.7z "
                           "md5: x"))
      << log.text();
  // An address without userinfo, and an e-mail address, stay as written.
  KLOG_INFO("kestrel", "get https://h.example:8443/a@b/c?d=e@f from support@example.com");
  EXPECT_TRUE(log.has_line("INFO", "kestrel",
                           "get https://h.example:8443/a@b/c?d=e@f from support@example.com"))
      << log.text();
}

}  // namespace
}  // namespace kestrel::log
