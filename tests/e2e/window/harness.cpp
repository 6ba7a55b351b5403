// The real shell and page with stand-in commands, so the window can be tested without the
// installation engine: `install` plays a short successful (or, with HARNESS_FAIL set, failed) run,
// `post_state_to_tracer` points the trace window at the address, `quit_app` closes "main" and
// exits with 0 after 1.5 s. It also probes the page origin from inside the installer window.
// With HARNESS_GATE=<folder> it holds `init` until the file "init" appears in the folder, and its
// run at 50 % until "download" appears, so that a test can read each state while it is shown.
// With HARNESS_PROXY_407 set, each run ends as a proxy asking for a sign-in until the page has
// handed over HARNESS_PROXY_USER and HARNESS_PROXY_PASSWORD with `set_proxy_credentials`.
// With HARNESS_SETTLE=<file> it logs "probe: settled" from the installer page once the file
// appears and everything the page had begun by then has shown (see kSettleProbe); with
// HARNESS_STILL=<file>, "probe: still {address}" with the page's address once that file appears;
// every address given to the trace window is logged as "harness: trace address {url}".
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/log.h"
#include "shell/shell.h"
#include "support/test_servers.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs in the installer page once it has called init: the answers come back as log lines.
constexpr const char* kProbe = R"JS(
(async () => {
  let n = 900000;
  const say = (m) => window.webkit.messageHandlers.kestrel.postMessage(
      JSON.stringify({id: n++, cmd: 'log', args: {message: 'probe: ' + m}}));
  const missing = await fetch('/no/such/file.js');
  say('404 ' + missing.status);
  const index = await fetch('/index.html');
  say('index ' + index.status + ' ' + index.headers.get('content-type'));
  const trace = await fetch('/trace.html');
  const text = await trace.text();
  say('trace ' + trace.status + ' ' +
      (text.includes('<h1>This is a blank window loading local file!</h1>') ? 'heading' : 'other'));
  const font = await fetch('/font/Nunito%20Sans-Bold600.ttf');
  say('font ' + font.status + ' ' + font.headers.get('content-type'));
  window.open('http://127.0.0.1:65000/opened');
  location.href = 'http://127.0.0.1:65000/left';
})().catch((e) => window.webkit.messageHandlers.kestrel.postMessage(
    JSON.stringify({id: 899999, cmd: 'log', args: {message: 'probe: failed ' + e}})));
)JS";

// With HARNESS_DIALOGS set: opens the two native dialogs through the bridge and reports their
// answers, which go through the page's reply function.
constexpr const char* kDialogProbe = R"JS(
(() => {
  const say = (m) => window.webkit.messageHandlers.kestrel.postMessage(
      JSON.stringify({id: 899000, cmd: 'log', args: {message: 'probe: ' + m}}));
  const original = window.__kestrel.reply;
  const post = (id, cmd, args) =>
      window.webkit.messageHandlers.kestrel.postMessage(JSON.stringify({id, cmd, args}));
  // One modal dialog at a time, as the page does: a second one would hold the first's input.
  window.__kestrel.reply = (id, ok, value) => {
    if (id < 800000 || id >= 800100) return original(id, ok, value);
    say('reply ' + id + ' ' + ok + ' ' + JSON.stringify(value));
    if (id === 800001) post(800002, 'host_pick_folder', {defaultPath: '/tmp'});
  };
  post(800001, 'host_message_box', {title: 'Harness box', message: 'Hello', kind: 'warning'});
})();
)JS";

// Given to the installer page at `init`, before it has the answer and so before its run starts:
// every timer the page sets from then on is known until it has fired or was cleared, with a
// promise kept once its callback has returned. Intervals are not followed (the page's only one
// ticks the speed shown, and it never ends by itself).
constexpr const char* kTimerWatch = R"JS(
(() => {
  if (window.__harnessTimers) return;
  const pending = new Map();
  const set = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  window.setTimeout = (handler, delay, ...args) => {
    let finished;
    const done = new Promise((resolve) => { finished = resolve; });
    const id = set(() => {
      pending.delete(id);
      try {
        if (typeof handler === 'function') handler(...args); else (0, eval)(String(handler));
      } finally {
        finished();
      }
    }, delay);
    pending.set(id, {done, finished});
    return id;
  };
  window.clearTimeout = (id) => {
    const timer = pending.get(id);
    pending.delete(id);
    clear(id);
    if (timer) timer.finished();
  };
  window.__harnessTimers = {pending, set};
})();
)JS";

// A barrier through the page, for tests that check that something did not happen. The first
// script runs at the latest right after whatever the page was given before it (each evaluation
// and each reply goes through one queue in order) and asks for the second, which therefore runs
// after every reply the page had been sent when the first came back. The second waits for every
// timer the page had set by then (kTimerWatch) to fire or be cleared, however long it was set for,
// then for one more task, so that what those callbacks began at once has run too. So a call the
// page would have made in reply to its last answers (a wrong quit, a navigation), at once or
// after a delay of its own, reaches the bridge before "probe: settled".
constexpr const char* kSettleProbe = R"JS(
window.webkit.messageHandlers.kestrel.postMessage(
    JSON.stringify({id: 899500, cmd: 'log', args: {message: 'probe: settle'}}));
)JS";
constexpr const char* kSettledProbe = R"JS(
(() => {
  const say = (m) => window.webkit.messageHandlers.kestrel.postMessage(
      JSON.stringify({id: 899501, cmd: 'log', args: {message: 'probe: ' + m}}));
  const watch = window.__harnessTimers;
  // Without the watch (a page that never called init) no barrier can be promised.
  if (!watch) return say('no timer watch');
  Promise.all([...watch.pending.values()].map((t) => t.done))
      .then(() => watch.set(() => say('settled'), 0));
})();
)JS";

// Given once the test has seen the shell refuse the probe's navigation (HARNESS_STILL): where the
// page is then.
constexpr const char* kStillProbe = R"JS(
window.webkit.messageHandlers.kestrel.postMessage(
    JSON.stringify({id: 899600, cmd: 'log', args: {message: 'probe: still ' + location.href}}));
)JS";

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// Woken by the file's creation (inotify on its folder), not by a poll.
bool wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  return kestrel::test::wait_for_change_in(
      file.parent_path(), [&file] { return std::filesystem::exists(file); }, timeout);
}

// Waits (bounded) until the test opens the gate `name`; without HARNESS_GATE nothing waits.
void wait_for_gate(const char* name) {
  const char* gate = std::getenv("HARNESS_GATE");
  if (gate == nullptr) {
    return;
  }
  const auto file = std::filesystem::path(gate) / name;
  (void)wait_for_file(file, std::chrono::seconds(120));
  KLOG_INFO("kestrel", "harness: gate {} open", name);
}

ordered_json state(const char* name, json role, json progress, json total) {
  ordered_json p;
  p["state"] = name;
  p["role"] = role;
  p["progress"] = progress;
  p["total_bytes"] = total;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel;
  const std::filesystem::path home = env_or("HOME", "/tmp");
  if (auto ok = log::init(home / "harness.log", log::Level::Debug); !ok) {
    return 3;
  }
  const auto step = std::chrono::milliseconds(std::stoi(env_or("HARNESS_STEP_MS", "200")));
  auto shell = make_shell();
  AppHandle& app = *shell;
  StartOptions options;
  std::atomic<bool> signed_in{false};
  (void)argc;
  (void)argv;

  CommandHandler handler{
      // post_state_to_tracer runs where the page's calls arrive, in their order, so that what
      // reaches the trace window in another order can only be the shell's doing.
      .is_async =
          [](std::string_view c) {
            return c != "log" && c != "write_extra_app_info" && c != "post_state_to_tracer";
          },
      .call = [&](std::string_view c, const json& args) -> Result<json> {
        KLOG_INFO("kestrel", "harness: {}", c);
        if (c == "log") {
          KLOG_INFO("kestrel", "{}", args.value("message", ""));
          if (args.value("message", "") == "probe: settle") {
            app.eval(kMainWindow, kSettledProbe);
          }
          return json(nullptr);
        }
        if (c == "init") {
          wait_for_gate("init");
          app.eval(kMainWindow, kTimerWatch);
          app.eval(kMainWindow, kProbe);
          if (std::getenv("HARNESS_UNVETO") != nullptr) {
            app.eval(kMainWindow,
                     "window.webkit.messageHandlers.kestrel.postMessage(JSON.stringify("
                     "{id: 890000, cmd: 'host_veto_close', args: {veto: false}}));"
                     "window.webkit.messageHandlers.kestrel.postMessage(JSON.stringify("
                     "{id: 890001, cmd: 'log', args: {message: 'probe: unvetoed'}}));");
          }
          // HARNESS_BURST=<address>: eight navigations of the trace window in a row, as fast as
          // one thread can post them.
          if (const char* burst = std::getenv("HARNESS_BURST")) {
            for (int i = 0; i < 8; ++i) {
              const std::string url = std::string(burst) + "?state=burst" + std::to_string(i) +
                                      "&nocache=" + std::to_string(i);
              app.eval(kTracerWindow, "window.location.replace(" + json(url).dump() + ");");
            }
          }
          if (std::getenv("HARNESS_DIALOGS") != nullptr) {
            app.eval(kMainWindow, kDialogProbe);
          }
          json answer = {{"installDir", "/Applications/Tamrisk Clipway.app"},
                         {"deviceId", "harness-device"},
                         {"env", {{"traceURL", env_or("TRACE_URL", "")}}}};
          return json(answer.dump());
        }
        if (c == "set_proxy_credentials") {
          // Compared with what the test typed, so the log can say whether they arrived whole
          // without showing them.
          const bool as_typed = args.value("user", "") == env_or("HARNESS_PROXY_USER", "") &&
                                args.value("password", "") == env_or("HARNESS_PROXY_PASSWORD", "");
          KLOG_INFO("kestrel", "harness: sign-in for the proxy {} {}", args.value("proxy", ""),
                    as_typed ? "as typed" : "not as typed");
          signed_in = as_typed;
          return json(nullptr);
        }
        if (c == "check_install_dir" || c == "write_extra_app_info") {
          return c == "check_install_dir" ? json(true) : json(nullptr);
        }
        if (c == "post_state_to_tracer") {
          KLOG_INFO("kestrel", "harness: state {}", args.value("state", ""));
          std::string url = args.value("url", "");
          if (!url.empty()) {
            KLOG_INFO("kestrel", "harness: trace address {}", url);
            app.eval(kTracerWindow, "window.location.replace(" + json(url).dump() + ");");
          }
          return json(nullptr);
        }
        if (c == "install") {
          app.emit("install_state_changed", state("Parsing", nullptr, nullptr, nullptr));
          std::this_thread::sleep_for(step);
          if (std::getenv("HARNESS_PROXY_407") != nullptr && !signed_in) {
            ordered_json refused;
            refused["error"] = true;
            refused["message"] = "proxy authentication required";
            refused["kind"] = "proxy";
            refused["detail"] = "HTTP 407 from the proxy proxy.corp.example:3128";
            refused["context"] = {{"host", "proxy.corp.example:3128"}, {"status", 407}};
            app.emit("install_finished", refused);
            return json(nullptr);
          }
          for (int percent = 0; percent <= 100; percent += 10) {
            KLOG_INFO("kestrel", "harness: Downloading {}", percent);
            app.emit("install_state_changed",
                     state("Downloading", nullptr, static_cast<double>(percent), 52428800));
            if (percent == 50) {
              wait_for_gate("download");
            }
            std::this_thread::sleep_for(step);
          }
          app.emit("install_state_changed", state("Installing", "ffmpeg", 0.0, 52428800));
          std::this_thread::sleep_for(step);
          app.emit("install_state_changed", state("Installing", "installer", nullptr, nullptr));
          std::this_thread::sleep_for(step);
          ordered_json finished;
          const bool failed = std::getenv("HARNESS_FAIL") != nullptr;
          finished["error"] = failed;
          finished["message"] = failed ? json("get yml info failure") : json(nullptr);
          app.emit("install_finished", finished);
          return json(nullptr);
        }
        if (c == "quit_app") {
          app.close_window(kMainWindow);
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          app.exit(0);
          return json(nullptr);
        }
        return fail("command " + std::string(c) + " not found");
      }};
  // Each script goes to the installer page once the test has made the file the variable names.
  for (const auto& [variable, script] :
       {std::pair{"HARNESS_SETTLE", kSettleProbe}, std::pair{"HARNESS_STILL", kStillProbe}}) {
    if (const char* file = std::getenv(variable)) {
      // Detached: the process ends by exit(), never by joining this.
      std::thread([&app, file = std::filesystem::path(file), script = script] {
        // Unbounded, as before: a test that never makes the file never wants the script.
        while (!wait_for_file(file, std::chrono::minutes(10))) {
        }
        app.eval(kMainWindow, script);
      }).detach();
    }
  }
  return run_window(*shell, handler, options);
}
