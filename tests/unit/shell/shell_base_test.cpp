// The backend-neutral shell over a fake backend whose "main thread" is the test's own: work posted
// from other threads runs there in call order, events reach only the windows with the bridge,
// navigation steps of a window without it wait for the load before, a dead page is reloaded once
// and then let go, and exit() flushes the log before the process would end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "shell/shell_base.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// One script handed to eval_impl. `step` is true when a completion callback came with it, which is
// how the tests tell a navigation step from a plain eval.
struct Evaluated {
  std::string label;
  std::string script;
  bool step = false;
};

// Stands in for a platform backend: every *_impl call is recorded instead of reaching a real
// window, and the protected entry points a backend would call are made public so a test can call
// them itself. mutex_ guards loop_ alone. The recording fields have no lock, so they must be
// touched only on the thread that pumps.
class FakeShell final : public ShellBase {
 public:
  using ShellBase::close_requested;
  using ShellBase::load_event;
  using ShellBase::LoadEvent;
  using ShellBase::page_process_ended;
  using ShellBase::window_destroyed;

  ~FakeShell() override = default;

  // Runs posted work on the calling thread until `done` holds; the deadline only keeps a broken
  // build from hanging.
  bool pump_until(const std::function<bool()>& done) {
    // One deadline for the whole call, not one per job. It limits only the waiting on an empty
    // queue; while work is there, the wait returns at once.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // `done` is asked again before each job, so jobs queued behind the one that makes it true stay
    // in loop_ unrun.
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_until(lock, deadline, [this] { return !loop_.empty(); })) {
        return false;
      }
      auto job = std::move(loop_.front());
      loop_.pop_front();
      // The lock must be gone before the job runs: a job may post more work through
      // dispatch_to_main_impl, which takes the same non-recursive mutex and would deadlock.
      lock.unlock();
      job();
    }
    return true;
  }
  // Runs what is posted so far and everything it posts in turn.
  void pump() {
    for (;;) {
      std::function<void()> job;
      {
        // The inner block ends the lock before job() is called, for the same reason as in
        // pump_until.
        std::lock_guard lock(mutex_);
        if (loop_.empty()) {
          return;
        }
        job = std::move(loop_.front());
        loop_.pop_front();
      }
      job();
    }
  }

  std::vector<Evaluated> evaluated;
  // Filled in step with `evaluated`: entry n is the thread that ran script n.
  std::vector<std::thread::id> eval_threads;
  std::vector<std::string> closed, reloaded;
  std::vector<std::string> boxes;
  std::function<void()> box_done;
  // The callback of the latest step. The next step overwrites it, so a test must answer a step
  // before it lets the following one be sent.
  std::function<void(std::optional<std::string>)> step_answer;
  std::optional<int> exit_code;
  std::string log_at_exit;
  // Starts as true so that a test whose shell never reaches terminate_impl fails its check rather
  // than passing by default.
  bool log_attached_at_exit = true;

 protected:
  Result<void> start_impl() override { return {}; }
  Result<void> create_window_impl(const WindowConfig& config) override {
    // The one document this backend refuses, so a test can make creation fail after the checks in
    // ShellBase have passed.
    if (config.document == "missing.html") {
      return fail("no such document");
    }
    return {};
  }
  void eval_impl(const std::string& label, const std::string& script,
                 std::function<void(std::optional<std::string>)> done) override {
    // Recorded before the move below, since `done` can no longer be tested for null once it has
    // been moved from.
    evaluated.push_back({label, script, done != nullptr});
    eval_threads.push_back(std::this_thread::get_id());
    if (done) {
      step_answer = std::move(done);
    }
  }
  void close_impl(const std::string& label) override {
    closed.push_back(label);
    // The window counts as gone before close_impl returns, so ShellBase hears of the destruction
    // from inside its own close call.
    window_destroyed(label);
  }
  void reload_impl(const std::string& label) override { reloaded.push_back(label); }
  void run_impl() override {
    // Returns once terminate_impl has stored a code, or when the deadline passes. The result is
    // dropped, so callers must check exit_code after run().
    pump_until([this] { return exit_code.has_value(); });
  }
  void dispatch_to_main_impl(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    // Appending at the back and taking from the front gives first in, first out, which is what the
    // ordering tests rest on.
    loop_.push_back(std::move(job));
    ready_.notify_all();
  }
  void set_size_impl(const std::string&, int, int) override {}
  void pick_folder_impl(const std::string&, const std::string&,
                        std::function<void(std::optional<std::string>)> done) override {
    // Answers at once with no folder chosen, so a caller never waits on a dialog.
    done(std::nullopt);
  }
  void message_box_impl(const std::string& label, const std::string&, const std::string& message,
                        MessageKind, std::function<void()> done) override {
    boxes.push_back(label + ": " + message);
    // Kept rather than called: the test decides when the message is dismissed by calling box_done
    // itself.
    box_done = std::move(done);
  }
  void terminate_impl(int code) override {
    // The process goes on, so what a real exit would leave behind is captured here: the code,
    // whether the log still has a current file, and the text on disk at this moment. Reading the
    // file later could hide a flush that came too late.
    exit_code = code;
    log_attached_at_exit = !log::current_file().empty();
    std::ifstream in(log_file);
    std::stringstream text;
    text << in.rdbuf();
    log_at_exit = text.str();
  }

 public:
  // Set by a test before exit() if it wants log_at_exit. Left empty, the stream does not open and
  // log_at_exit stays empty.
  std::filesystem::path log_file;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> loop_;
};

// Builds a config in which `bridge` also picks the document, so windows with and without the
// bridge load different pages. The remaining values are fixed because the tests do not depend on
// them.
WindowConfig window(std::string label, bool bridge, bool visible = true) {
  return WindowConfig{.label = std::move(label),
                      .document = bridge ? "index.html" : "trace.html",
                      .title = "window",
                      .width = 800,
                      .height = 600,
                      .resizable = true,
                      .visible = visible,
                      .centered = false,
                      .accept_file_drops = true,
                      .bridge = bridge};
}

// Returns void because ASSERT_TRUE needs a plain return. A failed assertion leaves this helper
// only; the calling test carries on with the failure recorded.
void start(FakeShell& shell, std::initializer_list<WindowConfig> windows) {
  ASSERT_TRUE(shell.start(CommandHandler{}));
  for (const auto& config : windows) {
    ASSERT_TRUE(shell.create_window(config)) << config.label;
  }
}

// Keeps order and repeats, so one comparison shows which windows were reached, how often and in
// what sequence.
std::vector<std::string> labels_of(const std::vector<Evaluated>& evaluated) {
  std::vector<std::string> out;
  for (const auto& e : evaluated) {
    out.push_back(e.label);
  }
  return out;
}

// Four callers post 300 scripts each while nobody pumps, so all 1200 wait in the queue until run()
// works through them on the test's thread.
TEST(ShellBase, WorkFromManyThreadsRunsOnTheMainThreadInEachCallersOrder) {
  FakeShell shell;
  start(shell, {window("main", true)});
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&shell, t] {
      for (int i = 0; i < kEach; ++i) {
        shell.eval("main", std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Called after every caller has joined, so the exit lines up behind the 1200 evals. Any earlier
  // and run() could stop with scripts still queued.
  std::thread([&shell] { shell.exit(0); }).join();
  shell.run();

  ASSERT_EQ(shell.exit_code, 0);
  ASSERT_EQ(shell.evaluated.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the number expected from caller t. Script "2:17" gives t = 2 and i = 17, so next[2]
  // must be 17 and then becomes 18. A lost, repeated or swapped script breaks the chain, while the
  // mixing of different callers is left free.
  std::vector<int> next(kThreads, 0);
  for (std::size_t n = 0; n < shell.evaluated.size(); ++n) {
    EXPECT_EQ(shell.eval_threads[n], std::this_thread::get_id());
    const std::string& script = shell.evaluated[n].script;
    const int t = std::stoi(script.substr(0, script.find(':')));
    const int i = std::stoi(script.substr(script.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "caller " << t << " out of order";
    next[t] = i + 1;
  }
}

// One caller's calls keep their order across the kinds of work: what was closed first gets nothing.
TEST(ShellBase, CallsOfOneCallerKeepTheirOrderAcrossKinds) {
  FakeShell shell;
  start(shell, {window("main", true), window("other", true)});
  std::thread([&shell] {
    shell.eval("other", "first");
    shell.emit("news", nlohmann::ordered_json{{"n", 1}});
    shell.close_window("other");
    shell.eval("other", "after close");
    shell.eval("main", "last");
  }).join();
  shell.pump();

  const std::string news = emit_script("news", nlohmann::ordered_json{{"n", 1}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : shell.evaluated) {
    got.emplace_back(e.label, e.script);
  }
  // The event reaches both windows, "main" first, because it was emitted before the close. "after
  // close" is missing since its window was gone by the time it ran, and "last" shows that the
  // dropped call did not hold up what followed.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"other", "first"}, {"main", news}, {"other", news}, {"main", "last"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(shell.closed, std::vector<std::string>{"other"});
  EXPECT_FALSE(shell.has_window("other"));
}

TEST(ShellBase, EventsReachEveryWindowWithTheBridgeAndNoOther) {
  struct Case {
    const char* name;
    std::vector<WindowConfig> windows;
    std::vector<std::string> reached;
  };
  // Only the bridge decides, not visibility: the hidden "second" is reached, while a visible
  // TRACER_WINDOW is not. The expected labels are in the order the windows were created.
  const Case cases[] = {
      {"installer and trace window",
       {window("main", true), window("TRACER_WINDOW", false, false)},
       {"main"}},
      {"two with the bridge",
       {window("main", true), window("second", true, false), window("TRACER_WINDOW", false)},
       {"main", "second"}},
      {"none with the bridge", {window("TRACER_WINDOW", false)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    ASSERT_TRUE(shell.start(CommandHandler{}));
    for (const auto& config : c.windows) {
      ASSERT_TRUE(shell.create_window(config));
    }
    // Emitted from another thread, so delivery has to go through the posted work that pump() runs.
    std::thread([&shell] { shell.emit("install_state_changed", {{"state", "Parsing"}}); }).join();
    shell.pump();
    EXPECT_EQ(labels_of(shell.evaluated), c.reached);
    for (const auto& e : shell.evaluated) {
      EXPECT_EQ(e.script, emit_script("install_state_changed", {{"state", "Parsing"}}));
    }
  }
}

TEST(ShellBase, WindowsAreCheckedBeforeTheBackendMakesThem) {
  FakeShell shell;
  EXPECT_FALSE(shell.create_window(window("main", true)));  // not started
  ASSERT_TRUE(shell.start(CommandHandler{}));
  // Starting twice is an error, and the shell stays usable after it: the next window is still
  // created.
  EXPECT_FALSE(shell.start(CommandHandler{}));
  ASSERT_TRUE(shell.create_window(window("main", true)));
  EXPECT_FALSE(shell.create_window(window("main", true)));
  auto broken = window("broken", true);
  broken.document = "missing.html";
  // Here the refusal comes from the backend. The label must not stay registered, or later calls
  // would be aimed at a window that does not exist.
  EXPECT_FALSE(shell.create_window(broken));
  EXPECT_FALSE(shell.has_window("broken"));
  EXPECT_TRUE(shell.has_window("main"));
}

// Each row ends the step in flight its own way; the next script must wait until then, and not
// a moment longer.
TEST(ShellBase, NavigationStepsWaitForTheLoadBefore) {
  using E = FakeShell::LoadEvent;
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> end_step;
  };
  // The first two rows end the step through a load that started. An answer of "true" or
  // std::nullopt ends it with no load at all, and the last row ends it because the page that would
  // have answered is gone.
  const Case cases[] = {
      {"its load committed",
       [](FakeShell& s) {
         s.load_event("TRACER_WINDOW", E::Started);
         s.load_event("TRACER_WINDOW", E::Committed);
       }},
      {"its load failed",
       [](FakeShell& s) {
         s.load_event("TRACER_WINDOW", E::Started);
         s.load_event("TRACER_WINDOW", E::Failed);
       }},
      {"it navigated within the document", [](FakeShell& s) { s.step_answer("true"); }},
      {"it threw", [](FakeShell& s) { s.step_answer(std::nullopt); }},
      {"the page process ended", [](FakeShell& s) { s.page_process_ended("TRACER_WINDOW"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    start(shell, {window("main", true), window("TRACER_WINDOW", false, false)});
    // All three scripts are queued before any load event, so what is sent later is decided by the
    // load state and not by when the calls were made.
    std::thread([&shell] {
      for (const char* url : {"one", "two", "three"}) {
        shell.eval("TRACER_WINDOW", std::string("location.replace('") + url + "')");
      }
    }).join();
    shell.pump();
    EXPECT_TRUE(shell.evaluated.empty()) << "ran before the first document was in";
    // From here on nothing is pumped: load_event itself sends the next waiting script on this
    // thread, so each check can follow directly.
    shell.load_event("TRACER_WINDOW", E::Started);
    shell.load_event("TRACER_WINDOW", E::Committed);
    ASSERT_EQ(shell.evaluated.size(), 1u);
    EXPECT_TRUE(shell.evaluated[0].step);
    // Looks for the caller's text inside the script, so anything the shell puts around it does not
    // matter.
    EXPECT_NE(shell.evaluated[0].script.find("location.replace('one')"), std::string::npos);

    // Not the end of the step: its script left a load to wait for, and a failure before that
    // load started is the replaced document's.
    shell.step_answer("false");
    shell.load_event("TRACER_WINDOW", E::Failed);
    EXPECT_EQ(shell.evaluated.size(), 1u);

    // Ends step "one". Exactly one more script may follow; a third would mean the queue was
    // emptied without waiting.
    c.end_step(shell);
    ASSERT_EQ(shell.evaluated.size(), 2u);
    EXPECT_NE(shell.evaluated[1].script.find("location.replace('two')"), std::string::npos);
    // A late answer of the finished step does not end the next one.
    shell.load_event("TRACER_WINDOW", E::Committed);
    // The second step has seen no Started yet, so this Committed cannot be its own load and must
    // leave "three" waiting.
    EXPECT_EQ(shell.evaluated.size(), 2u);
    // step_answer now holds the callback of step "two", because sending that step replaced the
    // first one.
    shell.step_answer("false");
    shell.load_event("TRACER_WINDOW", E::Started);
    shell.load_event("TRACER_WINDOW", E::Committed);
    ASSERT_EQ(shell.evaluated.size(), 3u);
    EXPECT_NE(shell.evaluated[2].script.find("location.replace('three')"), std::string::npos);
    EXPECT_EQ(labels_of(shell.evaluated),
              (std::vector<std::string>{"TRACER_WINDOW", "TRACER_WINDOW", "TRACER_WINDOW"}));
  }
}

TEST(ShellBase, CloseRequestsFollowTheVetoAndTheVisibleWindows) {
  struct Case {
    const char* name;
    bool veto;
    bool other_visible;
    bool kept;
    std::optional<int> exit_code;
  };
  // `kept` is the value close_requested returns: true means the window stays open. The process
  // ends, with code 0, only when the closing window leaves no visible one behind; the hidden
  // window in the last row does not keep it alive.
  const Case cases[] = {
      {"vetoed", true, false, true, std::nullopt},
      {"not vetoed, another window visible", false, true, false, std::nullopt},
      {"not vetoed, only hidden windows left", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    start(shell, {window("main", true), window("other", false, c.other_visible)});
    shell.set_close_veto("main", c.veto);
    EXPECT_EQ(shell.close_requested("main"), c.kept);
    shell.pump();
    EXPECT_EQ(shell.exit_code, c.exit_code);
    if (c.veto) {
      ASSERT_EQ(shell.evaluated.size(), 1u);
      // A vetoed close is passed to the page as an event with a null payload, so the page can
      // decide what to do. Without a veto the page is told nothing.
      EXPECT_EQ(shell.evaluated[0].script, emit_script("close_requested", nullptr));
    } else {
      EXPECT_TRUE(shell.evaluated.empty());
    }
  }
}

TEST(ShellBase, ADeadPageIsReloadedOnceThenLetGoWithItsLogShown) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrel-shell-base-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The log needs a real file here, because the message shown after the second death must contain
  // its path.
  ASSERT_TRUE(log::init(dir / "installer.log", log::Level::Info));
  FakeShell shell;
  start(shell, {window("main", true), window("TRACER_WINDOW", false, false)});
  shell.set_close_veto("main", true);

  shell.page_process_ended("main");
  EXPECT_EQ(shell.reloaded, std::vector<std::string>{"main"});
  EXPECT_TRUE(shell.boxes.empty());
  EXPECT_TRUE(shell.close_requested("main")) << "the reloaded page keeps its veto";

  shell.page_process_ended("main");
  // Still a single entry: the second death causes no further reload and goes to the message box
  // instead.
  EXPECT_EQ(shell.reloaded, std::vector<std::string>{"main"});
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_NE(shell.boxes[0].find((dir / "installer.log").string()), std::string::npos)
      << shell.boxes[0];
  EXPECT_FALSE(shell.close_requested("main")) << "a dead page cannot lift its veto";
  shell.pump();
  // Only the hidden window is left, so the close ends the process, with 1 rather than the 0 of an
  // ordinary last close. The message has not been dismissed at this point.
  EXPECT_EQ(shell.exit_code, 1);

  // Dismissing the message ends the process the same way.
  shell.exit_code.reset();
  // Asserted first because calling an empty std::function throws.
  ASSERT_TRUE(shell.box_done);
  shell.box_done();
  shell.pump();
  EXPECT_EQ(shell.exit_code, 1);
  std::filesystem::remove_all(dir);
}

TEST(ShellBase, ExitFlushesTheLogBeforeTheProcessEnds) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrel-shell-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  FakeShell shell;
  // Must be set before exit(), since terminate_impl reads this file at the moment the process
  // would end.
  shell.log_file = dir / "installer.log";
  ASSERT_TRUE(log::init(shell.log_file, log::Level::Info));
  start(shell, {window("main", true)});
  constexpr int kThreads = 3;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        KLOG_INFO("kestrel", "writer {} line {}", t, i);
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  // The writers have joined, so all 600 lines were handed to the log before the exit was asked
  // for.
  std::thread([&shell] { shell.exit(7); }).join();
  shell.run();

  ASSERT_EQ(shell.exit_code, 7);
  EXPECT_FALSE(shell.log_attached_at_exit) << "the log file was still open when the process ended";
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(shell.log_at_exit.find(fmt::format("writer {} line {}\n", t, kLines - 1)),
              std::string::npos);
  }
  // The shell's own line about the exit must be in the file too, so it has to be logged before the
  // log is closed.
  EXPECT_NE(shell.log_at_exit.find("[kestrel] exit with code 7\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrel
