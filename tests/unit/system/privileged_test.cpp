/*
 * Checks that a command meant to run with administrator rights receives exactly the words it was
 * given, through AppleScript and a shell on one side and pkexec on the other. The builders are
 * tested first: their script is read back by a small interpreter, and the resulting command line
 * is run by /bin/sh as the current user. Then the function that runs the command is tested with a
 * FakeRunner for its texts and errors, and with the real runner and a pkexec script placed first
 * in PATH. The same list of awkward arguments serves both halves, and a marker file in /tmp would
 * show that part of an argument had been run as a command.
 */
#include "system/privileged.h"

#include <gtest/gtest.h>

#include "core/escape.h"
#include "support/test_servers.h"
#include "system/process.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Each entry is a single argument that would be split, expanded or run if one layer of quoting
// failed: quotes, backslashes, substitutions, separators, line breaks, a wildcard, something that
// looks like an option, and an empty word.
const Args kHostile = {
    "/Applications/Tamrisk Clipway.app",
    "/Applications/it's here.app",
    "/Applications/say \"hi\".app",
    "/Applications/back\\slash\\\\.app",
    "/Applications/$(touch /tmp/kestrel-pwned).app",
    "/Applications/`touch /tmp/kestrel-pwned`.app",
    "/Applications/a; touch /tmp/kestrel-pwned #.app",
    "/Applications/x' & do shell script \"touch /tmp/kestrel-pwned\" & '.app",
    "/Applications/line\nbreak\tand tab.app",
    "/Applications/*.app",
    "-rf",
    "",
};

// A reader for the one AppleScript form we generate: string literals joined by "&", each either
// plain or wrapped in `quoted form of`. It returns the command line `do shell script` would hand
// to /bin/sh, or nothing when the script has any other shape.
std::optional<std::string> evaluate_do_shell_script(std::string_view script) {
  constexpr std::string_view kHead = "do shell script ";
  constexpr std::string_view kTail = " with administrator privileges";
  if (!script.starts_with(kHead) || !script.ends_with(kTail)) {
    return std::nullopt;
  }
  std::string_view rest = script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
  // Reads one string literal from the front of `rest` and appends its decoded text to `out`.
  // `rest` moves on only when the closing quote is found, so after a false the caller has to give
  // up.
  auto literal = [&](std::string& out) -> bool {
    if (rest.empty() || rest[0] != '"') {
      return false;
    }
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"') {
        rest.remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        // Steps onto the escaped character; a backslash at the very end has nothing to escape and
        // makes the literal invalid.
        if (++i == rest.size()) {
          return false;
        }
        switch (rest[i]) {
          case '\\':
            out += '\\';
            break;
          case '"':
            out += '"';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          // Any other escape is refused, so a generator that starts to use a new one fails here
          // until this reader learns it.
          default:
            return false;
        }
      } else {
        out += c;
      }
    }
    return false;
  };
  std::string command_line;
  while (true) {
    std::string value;
    constexpr std::string_view kQuoted = "(quoted form of ";
    if (rest.starts_with(kQuoted)) {
      rest.remove_prefix(kQuoted.size());
      if (!literal(value) || !rest.starts_with(")")) {
        return std::nullopt;
      }
      rest.remove_prefix(1);
      // Does what AppleScript's `quoted form of` does: wraps the text in single quotes and writes
      // each inner one as '\'', so it's becomes 'it'\''s'.
      std::string quoted = "'";
      for (char c : value) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      }
      value = quoted + "'";
    } else if (!literal(value)) {
      return std::nullopt;
    }
    command_line += value;
    // The script may end only after a complete term. With " & " at the end, the next round finds
    // no literal and returns nothing.
    if (rest.empty()) {
      return command_line;
    }
    if (!rest.starts_with(" & ")) {
      return std::nullopt;
    }
    rest.remove_prefix(3);
  }
}

// The text that printf with the format [%s] prints for these words. The brackets show where each
// word ends, so {"a b", ""} gives "[a b][]" and even an empty word can be seen.
std::string bracketed(const Args& words) {
  std::string out;
  for (const auto& w : words) {
    out += "[" + w + "]";
  }
  return out;
}

// Every word is wrapped in `quoted form of`, while the blanks between them are plain literals, so
// only those blanks can separate words for the shell.
TEST(PrivilegedArgvTest, OsascriptFormForTheUsualRemoval) {
  const Args args = {"-rf", "/Applications/Tamrisk Clipway.app"};
  EXPECT_EQ(osascript_privileged_argv("rm", args),
            (Args{"osascript", "-e",
                  "do shell script (quoted form of \"rm\") & \" \" & (quoted form of \"-rf\") & "
                  "\" \" & (quoted form of \"/Applications/Tamrisk Clipway.app\") with "
                  "administrator privileges"}));
  EXPECT_EQ(osascript_privileged_argv("true", {}),
            (Args{"osascript", "-e",
                  "do shell script (quoted form of \"true\") with administrator privileges"}));
}

TEST(PrivilegedArgvTest, EveryHostileArgumentStaysOneWordForTheShell) {
  // A marker left by an earlier run would make the last check fail for no reason.
  fs::remove("/tmp/kestrel-pwned");
  for (const std::string& path : kHostile) {
    // printf repeats its format for each argument, so the path and "-rf" print as two bracketed
    // words. A path split at a blank would print more.
    const Args args = {"[%s]", path, "-rf"};
    const Args argv = osascript_privileged_argv("printf", args);
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "osascript");
    EXPECT_EQ(argv[1], "-e");
    EXPECT_EQ(argv[2].find('\n'), std::string::npos) << "the script stays on one line";
    const auto command_line = evaluate_do_shell_script(argv[2]);
    ASSERT_TRUE(command_line) << "not the expected script shape: " << argv[2];

    // Run the command line the way the administrator shell would, as our own user.
    auto ran = run_process(Args{"/bin/sh", "-c", *command_line});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, bracketed({path, "-rf"})) << *command_line;

    // pkexec takes its arguments as a list with no shell in between, so the path must appear
    // unchanged and unquoted.
    EXPECT_EQ(pkexec_privileged_argv("rm", Args{"-rf", path}), (Args{"pkexec", "rm", "-rf", path}));
  }
  EXPECT_FALSE(fs::exists("/tmp/kestrel-pwned"));
}

TEST(AppleScriptLiteralTest, EscapesBackslashAndQuote) {
  EXPECT_EQ(applescript_string_literal(""), "\"\"");
  EXPECT_EQ(applescript_string_literal("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // A single quote has no meaning inside an AppleScript literal and stays as it is; the shell's
  // quoting deals with it later.
  EXPECT_EQ(applescript_string_literal("it's"), "\"it's\"");
  EXPECT_EQ(applescript_string_literal("l1\nl2\t"), "\"l1\\nl2\\t\"");
}

// Starts no process: each call gets the same prepared answer and its arguments are noted.
class FakeRunner final : public ProcessRunner {
 public:
  explicit FakeRunner(Result<ProcessOutput> answer) : answer_(std::move(answer)) {}
  Result<ProcessOutput> run(std::span<const std::string> argv, const ProcessOptions&) override {
    // Copied into strings of its own, because the span only refers to the caller's words and may
    // not outlive the call.
    calls.emplace_back(argv.begin(), argv.end());
    return answer_;
  }
  std::vector<Args> calls;

 private:
  Result<ProcessOutput> answer_;
};

class GuiSudoTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRunner> runner_answering(Result<ProcessOutput> answer) {
    return std::make_shared<FakeRunner>(std::move(answer));
  }
};

ProcessOutput output(int code, std::string out, std::string err, int sig = 0) {
  ProcessOutput o;
  // With a signal the code is ignored and stored as -1, so output(0, "", "", 9) is an ended
  // process and not a success.
  o.exit_code = sig != 0 ? -1 : code;
  o.term_signal = sig;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

TEST_F(GuiSudoTest, RunsThePlatformArgvAndLogsIt) {
  test::LogCapture log(log::Level::Info);
  auto runner = runner_answering(output(0, "", ""));
  auto result =
      execute_command_with_gui_sudo(*runner, "rm", {"-rf", "/Applications/Tamrisk Clipway.app"});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");  // success with nothing printed is the empty text
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0], (Args{"pkexec", "rm", "-rf", "/Applications/Tamrisk Clipway.app"}));
  // The log line quotes only the word that needs it, the path with blanks, so it reads like a
  // command typed in a shell.
  EXPECT_TRUE(log.contains(
      "[INFO][kestrel::util] sudo command : pkexec rm -rf '/Applications/Tamrisk Clipway.app'\n"))
      << log.text();
}

TEST_F(GuiSudoTest, OutcomesBecomeTextsOrErrors) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    Result<ProcessOutput> answer;
    bool ok;
    std::string text;
  };
  // Success returns stdout and ignores stderr, here "noise". Failure uses stderr if there is any,
  // then the signal, then the exit code. Bytes that are not valid UTF-8 are replaced in both
  // cases, so "a\xFFz" becomes "a", `r`, "z".
  const Case cases[] = {
      {"stdout on success", output(0, "removed\n", "noise"), true, "removed\n"},
      {"invalid UTF-8 on success", output(0, "a\xFFz", ""), true, "a" + r + "z"},
      {"stderr on failure",
       output(126, "",
              "Error executing command as another user: "
              "Request dismissed\n"),
       false, "Error executing command as another user: Request dismissed\n"},
      {"invalid UTF-8 on failure", output(1, "", "bad \xC3"), false, "bad " + r},
      {"could not start", fail("No such file or directory"), false,
       "Failed to execute command: No such file or directory"},
      {"signal without stderr", output(0, "", "", 9), false, "command ended by signal 9"},
      {"exit code without stderr", output(5, "", ""), false, "command exited with code 5"},
  };
  for (const Case& c : cases) {
    auto runner = runner_answering(c.answer);
    auto result = execute_command_with_gui_sudo(*runner, "rm", {"-rf", "/x"});
    ASSERT_EQ(result.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *result : result.error().text(), c.text) << c.name;
  }
}

// The real runner with a stand-in `pkexec` first in PATH: the words reach the command intact.
TEST_F(GuiSudoTest, RealRunnerPassesEveryWordThrough) {
  test::TempDir bin;
  // The script replaces itself with the command it was given. "$@" passes each word on as it came,
  // so any damage would have to come from the code under test.
  const auto fake = bin.write("pkexec", "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  // The old PATH stays behind the new folder, because printf still has to be found there.
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  Args args = {"[%s]"};
  args.insert(args.end(), kHostile.begin(), kHostile.end());
  auto result = execute_command_with_gui_sudo(system_process_runner(), "printf", args);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, bracketed(kHostile));
  EXPECT_FALSE(fs::exists("/tmp/kestrel-pwned"));
}

TEST_F(GuiSudoTest, CancelledPromptRunsNothing) {
  test::TempDir bin;
  const auto fake = bin.write("pkexec",
                              "#!/bin/sh\necho 'Error executing command as another user: Request "
                              "dismissed' >&2\nexit 126\n");
  fs::permissions(fake, fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  // Would exist only if touch had really run; the script above exits with 126 without looking at
  // its arguments.
  const fs::path marker = bin / "ran";
  auto result = execute_command_with_gui_sudo(system_process_runner(), "touch", {marker.string()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Error executing command as another user: Request dismissed\n");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace kestrel
