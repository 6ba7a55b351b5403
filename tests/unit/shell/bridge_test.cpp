// The native side of the page bridge: every message gets exactly one reply in the calling window,
// asynchronous commands run off the delivering thread, host services reach the shell, and the
// scripts it evaluates are valid JavaScript that hands the page back the very values sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"

namespace kestrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One answer as the page would receive it. `value` holds the result when `ok` is true and the
// error text, a JSON string, when it is false.
struct Reply {
  std::string label;
  std::int64_t id = 0;
  bool ok = false;
  json value;
};

// Reads back what reply_script() wrote.
std::optional<Reply> parse_reply(const std::string& label, const std::string& script) {
  // The match is on the exact text, guard included, so a change to the call that reply_script()
  // writes has to be repeated here or eval() stops recognising replies.
  const std::string head = "window.__kestrel&&window.__kestrel.reply(";
  if (!script.starts_with(head) || !script.ends_with(");")) {
    return std::nullopt;
  }
  // Drops the head and the closing ");". A script ending in "reply(2,true,null);" leaves
  // "2,true,null".
  std::string body = script.substr(head.size(), script.size() - head.size() - 2);
  // Only the first two commas separate fields. The value may contain commas of its own, as in
  // `3,true,{"a":1,"b":2}`, so everything after the second one is handed whole to the JSON parser.
  auto comma1 = body.find(',');
  auto comma2 = body.find(',', comma1 + 1);
  Reply r;
  r.label = label;
  r.id = std::stoll(body.substr(0, comma1));
  r.ok = body.substr(comma1 + 1, comma2 - comma1 - 1) == "true";
  r.value = json::parse(body.substr(comma2 + 1));
  return r;
}

// Stands in for the real shell by recording what the bridge asks of it. Replies may arrive from
// command threads and are therefore kept under `mutex_`. The sizes, vetoes, boxes and stored
// callbacks have no lock, and the tests read them on the same thread that called receive().
class FakeShell : public Shell {
 public:
  Result<void> start(CommandHandler) override { return {}; }
  Result<void> create_window(const WindowConfig&) override { return {}; }
  bool has_window(std::string_view) const override { return true; }
  void run() override {}
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void close_window(std::string_view) override {}
  void exit(int) override {}

  void eval(std::string_view label, const std::string& script) override {
    std::lock_guard lock(mutex_);
    auto reply = parse_reply(std::string(label), script);
    // A fatal assertion leaves only this function. A script that does not parse is reported but
    // not stored, so a test waiting for that reply goes on waiting.
    ASSERT_TRUE(reply.has_value()) << script;
    replies_.push_back(*reply);
    changed_.notify_all();
  }
  void set_inner_size(std::string_view label, int width, int height) override {
    sizes.push_back({std::string(label), width, height});
  }
  void set_close_veto(std::string_view label, bool veto) override {
    vetoes.push_back({std::string(label), veto});
  }
  // Keeps the callback instead of calling it, so the test plays the user and decides when and what
  // the chooser answers. A second request overwrites the first, so answer one before sending the
  // next.
  void pick_folder(std::string_view, const std::string& default_path,
                   std::function<void(std::optional<std::string>)> done) override {
    folder_start = default_path;
    folder_done = std::move(done);
  }
  // As with the folder chooser, the box counts as open until the test calls `box_done`.
  void message_box(std::string_view, const std::string& title, const std::string& message,
                   MessageKind kind, std::function<void()> done) override {
    boxes.push_back({title, message, kind});
    box_done = std::move(done);
  }

  // Waits for `count` replies, however long the machine takes; a missing reply hangs the test
  // until the test runner's timeout fails it.
  std::vector<Reply> wait_replies(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so replies that came in before this call count
    // too. The result is a copy of everything so far in order of arrival and can hold more than
    // `count` entries, which is why the callers check the exact size.
    changed_.wait(lock, [&] { return replies_.size() >= count; });
    return replies_;
  }
  std::vector<Reply> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

  struct Size {
    std::string label;
    int width, height;
  };
  struct Veto {
    std::string label;
    bool veto;
  };
  struct Box {
    std::string title, message;
    MessageKind kind;
  };
  std::vector<Size> sizes;
  std::vector<Veto> vetoes;
  std::vector<Box> boxes;
  std::string folder_start;
  std::function<void(std::optional<std::string>)> folder_done;
  std::function<void()> box_done;

 private:
  // Guards `replies_` only; eval() signals `changed_` after adding to it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
};

// Builds the text the page would send. Without `args` the message carries an empty object, not a
// missing field; the tests that need a malformed message write it out by hand.
std::string message(std::int64_t id, const std::string& cmd, const json& args = json::object()) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// A message that is wrong but has a usable id keeps that id next to its error, so the page can
// still be told. Without one the id is 0. The row cut off before its closing brace also yields 0,
// although its text shows an id of 1, because nothing is read from text that does not parse.
TEST(BridgeParse, MessagesTable) {
  struct Case {
    std::string text;
    std::int64_t id;  // 0: cannot be answered
    bool ok;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":1,"cmd":"init","args":{"name":"x"}})", 1, true, ""},
           {R"({"id":7,"cmd":"quit_app"})", 7, true, ""},
           {R"({"id":7,"cmd":"quit_app","args":null})", 7, true, ""},
           {R"({"id":2,"cmd":"log","args":[1]})", 2, false,
            "arguments of log must be a JSON object"},
           {R"({"id":3,"args":{}})", 3, false, "bridge message has no command name"},
           {R"({"id":3,"cmd":""})", 3, false, "bridge message has no command name"},
           {R"({"id":3,"cmd":5})", 3, false, "bridge message has no command name"},
           {R"({"cmd":"log"})", 0, false, "bridge message has no positive integer id"},
           {R"({"id":0,"cmd":"log"})", 0, false, "bridge message has no positive integer id"},
           {R"({"id":-4,"cmd":"log"})", 0, false, "bridge message has no positive integer id"},
           {R"({"id":1.5,"cmd":"log"})", 0, false, "bridge message has no positive integer id"},
           {R"({"id":"1","cmd":"log"})", 0, false, "bridge message has no positive integer id"},
           {R"([1,"log"])", 0, false, "bridge message is not a JSON object"},
           {R"({"id":1,"cmd":"log")", 0, false, "bridge message is not a JSON object"},
           {"", 0, false, "bridge message is not a JSON object"},
       }) {
    SCOPED_TRACE(c.text);
    BridgeParse parse = parse_bridge_message(c.text);
    EXPECT_EQ(parse.id, c.id);
    // Fatal on a mismatch, since the lines below read either the call or the error and only one of
    // them exists.
    ASSERT_EQ(parse.call.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parse.call->id, c.id);
      // Two of the accepted rows leave `args` out or send null, and both must reach the command as
      // an object.
      EXPECT_TRUE(parse.call->args.is_object());
    } else {
      EXPECT_EQ(parse.call.error().text(), c.error);
    }
  }
}

// The scripts must survive a real JavaScript engine: texts that would end a script element or a
// JavaScript line, quotes, and bytes that are not UTF-8.
TEST(BridgeScripts, RunInNodeAndDeliverTheValues) {
  // The shell returns a non-zero status when it cannot find or run node, and the test is then
  // skipped rather than failed.
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed";
  }
  // The space after \xff matters to the compiler as well: a hex digit in its place would be read
  // as part of the escape.
  const std::string tricky = "a</script><script>alert(1)</script>\"'\\\n\u2028\u2029\xff end";
  // ordered_json keeps the keys in the order they are added. Plain json would sort them, putting
  // "progress" first, and the text comparison at the end would fail.
  nlohmann::ordered_json payload;
  payload["state"] = "Downloading";
  payload["role"] = tricky;
  payload["progress"] = 50.0;
  payload["total_bytes"] = nullptr;

  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrel-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it.
  std::ofstream(dir / "run.js")
      << "const out = [];\n"
         "globalThis.window = {};\n"
      // Before the page defines its bridge, nothing may fail.
      << reply_script(1, true, json(1)) << "\n"
      << "window.__kestrel = {reply: (id, ok, v) => out.push(['reply', id, ok, v]),\n"
         "                    emit: (e, p) => out.push(['emit', e, JSON.stringify(p)])};\n"
      << reply_script(9007199254740991, false, json(tricky)) << "\n"
      << reply_script(2, true, json(nullptr)) << "\n"
      << emit_script("install_state_changed", payload) << "\n"
      << emit_script("close_requested", nullptr) << "\n"
      << "process.stdout.write(JSON.stringify(out));\n";
  std::string cmd = "node " + (dir / "run.js").string() + " > " + (dir / "out.json").string();
  // All the scripts share one file, so a syntax error in any of them makes node exit with a
  // non-zero status and fails the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.json");
  json out = json::parse(in);
  std::filesystem::remove_all(dir);

  const std::string replaced = "a</script><script>alert(1)</script>\"'\\\n\u2028\u2029\ufffd end";
  // Five scripts ran but four entries are expected: the first reply came before `window.__kestrel`
  // existed, and its guard dropped it.
  ASSERT_EQ(out.size(), 4u);
  // The id is 2^53 - 1, the largest integer JavaScript counts as safe, so it must come back
  // without rounding. The lone byte 0xff, which is not UTF-8, comes back as U+FFFD.
  EXPECT_EQ(out[0], json({"reply", 9007199254740991LL, false, replaced}));
  EXPECT_EQ(out[1], json({"reply", 2, true, nullptr}));
  EXPECT_EQ(out[2][1], "install_state_changed");
  // Key order as sent; 50.0 is the number 50 to JavaScript.
  EXPECT_EQ(out[2][2].get<std::string>(), R"({"state":"Downloading","role":)" +
                                              json(replaced).dump() +
                                              R"(,"progress":50,"total_bytes":null})");
  // The page stub stores JSON.stringify(p), so a null payload shows up as the string "null", not
  // as null.
  EXPECT_EQ(out[3], json({"emit", "close_requested", "null"}));
}

// An HTML parser ends a script element at the closing tag even inside a JavaScript string, so the
// two characters must not appear in the script text at all. This looks at the text itself and so
// also runs where node is missing.
TEST(BridgeScripts, NoClosingTagInTheText) {
  std::string script = reply_script(3, true, json("</script>"));
  EXPECT_EQ(script.find("</"), std::string::npos) << script;
}

// Members are destroyed in reverse order, so `bridge` has to stay last: it waits for running
// commands, and those still use `threads`, `mutex` and `shell`.
class BridgeTest : public ::testing::Test {
 protected:
  CommandHandler handler() {
    // "log" is the one synchronous command; every other name, unknown ones included, is run as
    // asynchronous.
    return CommandHandler{.is_async = [](std::string_view c) { return c != "log"; },
                          .call = [this](std::string_view c, const json& args) -> Result<json> {
                            // Held for the whole command, so commands using this handler run one
                            // at a time. The overlap test brings its own handler for that reason.
                            std::lock_guard lock(mutex);
                            threads.push_back(std::this_thread::get_id());
                            if (c == "log") {
                              return json(nullptr);
                            }
                            if (c == "init") {
                              // A string that happens to contain JSON, not an object. The page
                              // must get it back as a string, not parsed.
                              return json("{\"deviceId\":\"x\"}");
                            }
                            if (c == "explode") {
                              // Thrown rather than returned, to show that an exception also ends
                              // in an error reply.
                              throw std::runtime_error("boom");
                            }
                            if (c == "echo") {
                              return args;
                            }
                            return fail("command " + std::string(c) + " not found");
                          }};
  }

  FakeShell shell;
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  Bridge bridge{shell, handler()};
};

TEST_F(BridgeTest, OneReplyPerCallInTheCallingWindow) {
  {
    // A bridge of its own, not the fixture's, because the test needs to see it destroyed. After
    // that no command can add a reply, so the count below also catches surplus ones.
    Bridge calls(shell, handler());
    calls.receive("main", message(1, "log", {{"message", "hi"}}));
    calls.receive("main", message(2, "init"));
    calls.receive("other", message(3, "echo", {{"k", "v"}}));
    calls.receive("main", message(4, "missing"));
    calls.receive("main", message(5, "explode"));
    calls.receive("main", R"({"id":6})");
    calls.receive("main", "not json");  // no id: nothing to answer
    // The bridge goes: it waits for every command still running, and each has replied by then.
  }
  const auto replies = shell.replies();
  // Seven messages went in, and the one that is not JSON has no id to answer.
  ASSERT_EQ(replies.size(), 6u);

  // Asynchronous replies arrive in no fixed order, so they are looked up by id; emplace() refuses
  // an id it already holds, which exposes a double reply.
  std::map<std::int64_t, Reply> by_id;
  for (const auto& r : replies) {
    EXPECT_TRUE(by_id.emplace(r.id, r).second) << "second reply for " << r.id;
  }
  EXPECT_TRUE(by_id[1].ok);
  EXPECT_EQ(by_id[1].value, nullptr);
  EXPECT_EQ(by_id[2].value, "{\"deviceId\":\"x\"}");
  EXPECT_EQ(by_id[3].label, "other");
  EXPECT_EQ(by_id[3].value, json({{"k", "v"}}));
  EXPECT_FALSE(by_id[4].ok);
  EXPECT_EQ(by_id[4].value, "command missing not found");
  EXPECT_FALSE(by_id[5].ok);
  EXPECT_EQ(by_id[5].value, "command explode failed: boom");
  EXPECT_FALSE(by_id[6].ok);
  EXPECT_EQ(by_id[6].value, "bridge message has no command name");
}

TEST_F(BridgeTest, SynchronousCommandsRunOnTheDeliveringThreadOthersOffIt) {
  bridge.receive("main", message(1, "log", {{"message", "hi"}}));
  ASSERT_EQ(shell.wait_replies(1).size(), 1u);  // answered before receive() returned
  bridge.receive("main", message(2, "echo"));
  // Waiting for the second reply ensures the echo command has recorded its thread before `threads`
  // is read.
  shell.wait_replies(2);
  std::lock_guard lock(mutex);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

TEST_F(BridgeTest, AsynchronousCallsOverlap) {
  // Two calls that each wait for the other: they only finish if they run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  FakeShell local;
  // Declared after everything its handler captures, so it is destroyed, and has waited for its
  // commands, while those still exist.
  Bridge overlapping(local,
                     CommandHandler{.is_async = [](std::string_view) { return true; },
                                    .call = [&](std::string_view, const json&) -> Result<json> {
                                      std::unique_lock lock(m);
                                      ++arrived;
                                      cv.notify_all();
                                      // Calls run one after another would wait here for good.
                                      cv.wait(lock, [&] { return arrived == 2; });
                                      return json(true);
                                    }});
  overlapping.receive("main", message(1, "a"));
  overlapping.receive("main", message(2, "b"));
  auto replies = local.wait_replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].value, true);
  EXPECT_EQ(replies[1].value, true);
}

TEST_F(BridgeTest, HostServicesReachTheShell) {
  bridge.receive("main", message(1, "host_set_size", {{"width", 588}, {"height", 441}}));
  bridge.receive("main", message(2, "host_veto_close", {{"veto", true}}));
  bridge.receive("main", message(3, "host_pick_folder", {{"defaultPath", "/tmp/start"}}));
  // The request must have reached the shell by the time receive() returns, since nothing here
  // waits for it.
  ASSERT_TRUE(shell.folder_done);
  EXPECT_EQ(shell.folder_start, "/tmp/start");
  ASSERT_EQ(shell.wait_replies(2).size(), 2u);  // the chooser has not answered yet
  shell.folder_done(std::string("/home/u/Apps"));
  bridge.receive("main", message(4, "host_pick_folder", {{"defaultPath", nullptr}}));
  // nullopt stands for a chooser closed without a choice. It is still a successful reply, with
  // null as its value.
  shell.folder_done(std::nullopt);
  bridge.receive("main", message(5, "host_message_box",
                                 {{"title", " Installer"}, {"message", "m"}, {"kind", "warning"}}));
  ASSERT_EQ(shell.wait_replies(4).size(), 4u);  // the box is still open
  shell.box_done();

  auto replies = shell.wait_replies(5);
  ASSERT_EQ(replies.size(), 5u);
  for (const auto& r : replies) {
    EXPECT_TRUE(r.ok) << r.id << " " << r.value;
  }
  // Indexing by arrival works here because each of the later replies is set off by the test
  // itself, one after the other.
  EXPECT_EQ(replies[2].value, "/home/u/Apps");
  EXPECT_EQ(replies[3].value, nullptr);
  EXPECT_EQ(replies[4].value, nullptr);
  ASSERT_EQ(shell.sizes.size(), 1u);
  EXPECT_EQ(shell.sizes[0].width, 588);
  EXPECT_EQ(shell.sizes[0].height, 441);
  ASSERT_EQ(shell.vetoes.size(), 1u);
  EXPECT_TRUE(shell.vetoes[0].veto);
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].kind, MessageKind::Warning);
  // The leading space has to survive, so titles are passed on untrimmed.
  EXPECT_EQ(shell.boxes[0].title, " Installer");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(threads.empty()) << "host services must not reach the dispatcher";
}

TEST_F(BridgeTest, BadHostServiceArgumentsAreAnsweredWithAnError) {
  // Each row spoils one thing: a missing field, a value of the wrong type, a size of zero or far
  // too large, or an unknown message kind.
  const std::vector<std::pair<std::string, json>> cases = {
      {"host_set_size", {{"width", 588}}},
      {"host_set_size", {{"width", 0}, {"height", 441}}},
      {"host_set_size", {{"width", "588"}, {"height", 441}}},
      {"host_set_size", {{"width", 1e9}, {"height", 441}}},
      {"host_veto_close", json::object()},
      {"host_veto_close", {{"veto", "yes"}}},
      {"host_pick_folder", {{"defaultPath", 3}}},
      {"host_message_box", {{"title", "t"}, {"message", 1}}},
      {"host_message_box", {{"title", "t"}, {"message", "m"}, {"kind", "question"}}},
  };
  std::int64_t id = 0;
  for (const auto& [cmd, args] : cases) {
    // Ids run from 1 in the order of the table, so `cases[r.id - 1]` below finds the row a reply
    // belongs to, whatever order the replies come in.
    bridge.receive("main", message(++id, cmd, args));
  }
  auto replies = shell.wait_replies(cases.size());
  ASSERT_EQ(replies.size(), cases.size());
  for (const auto& r : replies) {
    EXPECT_FALSE(r.ok) << cases[r.id - 1].first << " " << cases[r.id - 1].second;
  }
  // An error reply is not enough: the request must be refused before the shell is touched.
  EXPECT_TRUE(shell.sizes.empty());
  EXPECT_TRUE(shell.vetoes.empty());
  EXPECT_TRUE(shell.boxes.empty());
  EXPECT_FALSE(shell.folder_done);
}

}  // namespace
}  // namespace kestrel
