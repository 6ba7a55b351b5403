#include "system/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_servers.h"

namespace kestrel {
namespace {

using Args = std::vector<std::string>;

TEST(ProcessTest, CapturesOutputsAndExitCode) {
  auto ran = run_process(Args{"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->out, "out");
  EXPECT_EQ(ran->err, "err");
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_FALSE(ran->success());

  // Large outputs on both pipes at once must not dead-lock.
  auto big =
      run_process(Args{"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  // A Linux pipe holds 65536 bytes by default, so 300000 on each overfills both. A caller that
  // read one pipe to its end before the other would wait for ever on a child blocked in its write.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);
  EXPECT_TRUE(big->success());
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  const Args words = {"a b",        "$(touch /tmp/kestrel-pwned)",
                      "`id`",       "'q'",
                      "\"d\"",      "back\\slash",
                      "",           "*",
                      "semi;colon", "new\nline"};
  // printf applies its format again for each remaining argument, so every word comes back in its
  // own brackets. An empty word shows as "[]" and a split one would add a pair.
  Args argv = {"printf", "[%s]"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto ran = run_process(argv);
  ASSERT_TRUE(ran);
  std::string expected;
  for (const auto& w : words) {
    expected += "[" + w + "]";
  }
  EXPECT_EQ(ran->out, expected);
  EXPECT_FALSE(std::filesystem::exists("/tmp/kestrel-pwned"));
}

TEST(ProcessTest, StartFailuresAreErrorsAndOtherEndsAreReported) {
  auto missing = run_process(Args{"kestrel-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  test::TempDir dir;
  const auto not_exec = dir.write("script", "#!/bin/sh\n");
  EXPECT_FALSE(run_process(Args{not_exec.string()}));

  auto killed = run_process(Args{"sh", "-c", "kill -TERM $$"});
  // Death by a signal still counts as a completed run: the result holds a value, and success() has
  // to be false because of term_signal.
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->term_signal, SIGTERM);
  EXPECT_FALSE(killed->success());

  auto slow = run_process(Args{"sleep", "30"}, {.timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->success());
}

// A cancelled run must not wait for a long unpacking: the stop kills the child whether it comes
// while the child runs (it has opened the fifo, so it is running) or before it starts.
TEST(ProcessTest, AStopKillsTheChildAndSaysSo) {
  test::TempDir dir;
  const auto fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  std::thread stopper([&] {
    // Opening blocks until the child has opened the other end; the line is read before the stop,
    // so the child's write never meets a closed pipe (which would end it by SIGPIPE instead).
    std::ifstream started(fifo);
    std::string line;
    std::getline(started, line);
    stop.request_stop();
  });
  auto stopped = run_process(Args{"sh", "-c", "echo > \"$1\"; exec sleep 600", "sh", fifo.string()},
                             {.stop = stop.get_token()});
  stopper.join();
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->term_signal, SIGKILL);
  EXPECT_FALSE(stopped->success());

  auto never = run_process(Args{"sleep", "600"}, {.stop = stop.get_token()});
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->stopped);
  EXPECT_FALSE(never->success());

  // A stop that never comes changes nothing.
  std::stop_source idle;
  auto ran = run_process(Args{"true"}, {.stop = idle.get_token()});
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->stopped);
  EXPECT_TRUE(ran->success());
}

// The call ends with its child, not with its pipes: a program the child started and left running
// with the pipes open (an application an opener launched) is not waited for. Here that program
// waits on a fifo the test opens only once the call has returned; its own bound (far beyond what
// the call takes) only turns a hang into a failure.
TEST(ProcessTest, EndsWithTheChildNotWithWhatItLeftRunning) {
  test::TempDir dir;
  const auto fifo = dir / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ran = run_process(
      Args{"sh", "-c", "printf out; printf err >&2; (read x < \"$1\"; echo late) & exit 3", "sh",
           fifo.string()},
      {.timeout = std::chrono::minutes(5)});
  {
    std::ofstream release(fifo);  // ends the program left behind
    release << "go\n";
  }
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_FALSE(ran->timed_out) << "waited for the program the child left running";
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "out");
  EXPECT_EQ(ran->err, "err");

  // A stop ends the call once the child is killed, whatever it left running.
  const auto started = dir / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  std::stop_source stop;
  std::thread stopper([&] {
    std::ifstream from(started);
    std::string line;
    std::getline(from, line);
    stop.request_stop();
  });
  auto stopped = run_process(Args{"sh", "-c", "(read x < \"$1\") & echo > \"$2\"; exec sleep 600",
                                  "sh", fifo.string(), started.string()},
                             {.timeout = std::chrono::minutes(5), .stop = stop.get_token()});
  stopper.join();
  {
    std::ofstream release(fifo);
    release << "go\n";
  }
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(stopped->timed_out) << "waited for the program the child left running";
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->term_signal, SIGKILL);
}

TEST(ProcessTest, WorkingDirAndClosedInput) {
  test::TempDir dir;
  auto pwd = run_process(Args{"pwd", "-P"}, {.working_dir = dir.path()});
  ASSERT_TRUE(pwd);
  // "pwd -P" prints the path with symbolic links resolved, hence the canonical form on the
  // expected side.
  EXPECT_EQ(pwd->out, std::filesystem::canonical(dir.path()).string() + "\n");
  // Standard input is /dev/null: a program reading it ends at once.
  auto cat = run_process(Args{"cat"}, {.timeout = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(cat);
  EXPECT_FALSE(cat->timed_out);
  EXPECT_EQ(cat->out, "");
}

TEST(Utf8LossyTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut-off but valid prefix gives one replacement (E2 82 then "x"), while bytes that can never
  // start or continue a sequence give one each: ED may not be followed by A0, so ED A0 80 gives
  // three. The NUL case passes its length, 8, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // truncated at the end
      {"\xE2\x82"
       "x",
       r + "x"},                            // one U+FFFD for a broken sequence
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(RenderArgvTest, QuotesWordsThatNeedIt) {
  EXPECT_EQ(render_argv(Args{"pkexec", "rm", "-rf", "/Applications/Tamrisk Clipway.app"}),
            "pkexec rm -rf '/Applications/Tamrisk Clipway.app'");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added, and the quoting reopened.
  EXPECT_EQ(render_argv(Args{"echo", "it's", "", "$(x)"}), "echo 'it'\\''s' '' '$(x)'");
}

}  // namespace
}  // namespace kestrel
