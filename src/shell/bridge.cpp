#include "shell/bridge.h"

#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "core/escape.h"
#include "core/log.h"

namespace kestrel {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "kestrel";

// The value as script text: JSON with every string, key or value, written by js_string_literal,
// which holds the rules for text inside a script.
template <class Json>
void append_script_json(std::string& out, const Json& value) {
  if (value.is_string()) {
    out += js_string_literal(value.template get_ref<const std::string&>());
  } else if (value.is_object()) {
    out += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) {
        out += ',';
      }
      out += js_string_literal(it.key());
      out += ':';
      append_script_json(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) {
        out += ',';
      }
      append_script_json(out, *it);
    }
    out += ']';
  } else {
    out += value.dump();  // a number, a boolean or null: no text in it
  }
}

template <class Json>
std::string to_script_json(const Json& value) {
  std::string out;
  append_script_json(out, value);
  return out;
}

// Accepts 7 but not 0, -3, 7.0 or "7". An unsigned value too large for int64, such as 2^63,
// converts to a negative number and is turned away by the same n > 0 test.
std::optional<std::int64_t> positive_integer(const json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n > 0) {
      return n;
    }
  }
  return std::nullopt;
}

}  // namespace

BridgeParse parse_bridge_message(std::string_view text) {
  BridgeParse parse;
  // With exceptions switched off, malformed text yields a discarded value, which the next test
  // treats like any non-object.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    parse.call = fail("bridge message is not a JSON object");
    return parse;
  }
  auto id = message.contains("id") ? positive_integer(message["id"]) : std::nullopt;
  if (!id) {
    parse.call = fail("bridge message has no positive integer id");
    return parse;
  }
  // Stored before the remaining checks, so that a message failing one of them can still be
  // answered under its id.
  parse.id = *id;
  // contains() is asked first because operator[] on this mutable object would insert a null member
  // for a missing key.
  if (!message.contains("cmd") || !message["cmd"].is_string() ||
      message["cmd"].get_ref<const std::string&>().empty()) {
    parse.call = fail("bridge message has no command name");
    return parse;
  }
  BridgeCall call{.id = *id, .cmd = message["cmd"].get<std::string>(), .args = json::object()};
  // Missing and null arguments both leave the empty object in place, so a command is handed an
  // object in every case.
  if (message.contains("args") && !message["args"].is_null()) {
    if (!message["args"].is_object()) {
      parse.call = fail("arguments of " + call.cmd + " must be a JSON object");
      return parse;
    }
    call.args = std::move(message["args"]);
  }
  parse.call = std::move(call);
  return parse;
}

std::string reply_script(std::int64_t id, bool ok, const nlohmann::json& value) {
  return "window.__kestrel&&window.__kestrel.reply(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + to_script_json(value) + ");";
}

std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__kestrel&&window.__kestrel.emit(" + js_string_literal(event) + "," +
         to_script_json(payload) + ");";
}

// These names are taken before the CommandHandler is asked, so it never sees them. A name added
// here needs a branch in host_service(), whose chain has no final else: without a branch the page
// would get no reply.
bool is_host_service(std::string_view cmd) {
  return cmd == "host_set_size" || cmd == "host_veto_close" || cmd == "host_pick_folder" ||
         cmd == "host_message_box";
}

Bridge::Bridge(Shell& shell, CommandHandler handler)
    : shell_(shell), handler_(std::move(handler)) {}

Bridge::~Bridge() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void Bridge::receive(std::string_view label, std::string_view text) {
  BridgeParse parse = parse_bridge_message(text);
  std::string window(label);
  if (!parse.call) {
    // positive_integer() never yields 0, so 0 can only mean that there is no id to answer.
    if (parse.id == 0) {
      KLOG_WARN(kTarget, "dropped a bridge message from window {}: {}", window,
                parse.call.error().text());
    } else {
      reply(window, parse.id, std::unexpected(parse.call.error()));
    }
    return;
  }
  BridgeCall call = std::move(*parse.call);
  KLOG_DEBUG(kTarget, "window {} calls {} ({})", window, call.cmd, call.id);

  if (is_host_service(call.cmd)) {
    host_service(window, call);
    return;
  }
  // A missing or throwing is_async counts as "not asynchronous"; the command then runs on the
  // calling thread and holds it until it returns.
  bool async = false;
  try {
    async = handler_.is_async && handler_.is_async(call.cmd);
  } catch (...) {
    async = false;
  }
  if (!async) {
    reply(window, call.id, run_command(call));
    return;
  }
  {
    // Counted before the thread exists, so the destructor cannot find zero while a command is
    // about to start.
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Detached: exit() must not wait for a command (an installation may be running). The
  // destructor waits for the count instead, and the thread touches nothing after its decrement.
  std::thread([this, window = std::move(window), call = std::move(call)] {
    auto result = run_command(call);
    reply(window, call.id, result);
    // The reply is sent before the decrement, while the Bridge must still exist. Notifying under
    // the lock keeps the destructor in its wait until this thread releases the mutex, so idle_ is
    // not destroyed in the middle of the call.
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }).detach();
}

Result<nlohmann::json> Bridge::run_command(const BridgeCall& call) {
  if (!handler_.call) {
    return fail("command " + call.cmd + " not found");
  }
  // Exceptions are turned into failures here because one that escaped on a detached thread would
  // end the process.
  try {
    return handler_.call(call.cmd, call.args);
  } catch (const std::exception& e) {
    return fail("command " + call.cmd + " failed: " + e.what());
  } catch (...) {
    return fail("command " + call.cmd + " failed");
  }
}

void Bridge::reply(const std::string& label, std::int64_t id,
                   const Result<nlohmann::json>& result) {
  if (result) {
    shell_.eval(label, reply_script(id, true, *result));
  } else {
    KLOG_DEBUG(kTarget, "call {} of window {} failed: {}", id, label, result.error().text());
    shell_.eval(label, reply_script(id, false, json(result.error().text())));
  }
}

void Bridge::host_service(const std::string& label, const BridgeCall& call) {
  const json& args = call.args;
  const auto id = call.id;
  // Three outcomes: missing or null gives an empty text, a string gives itself, and any other type
  // gives nullopt, which the callers report as an error.
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.contains(key) || args[key].is_null()) {
      return std::string();
    }
    if (!args[key].is_string()) {
      return std::nullopt;
    }
    return args[key].get<std::string>();
  };

  if (call.cmd == "host_set_size") {
    auto dimension = [&](const char* key) -> int {
      if (!args.contains(key) || !args[key].is_number()) {
        return 0;
      }
      double v = args[key].get<double>();
      // Zero marks an unusable dimension. The range is tested before rounding, so 799.6 becomes
      // 800, 0.9 is refused, and the cast never sees a value too large for int.
      return v >= 1 && v <= 16384 ? static_cast<int>(std::lround(v)) : 0;
    };
    int width = dimension("width");
    int height = dimension("height");
    if (width == 0 || height == 0) {
      reply(label, id, fail("host_set_size needs a width and a height between 1 and 16384"));
      return;
    }
    shell_.set_inner_size(label, width, height);
    reply(label, id, json(nullptr));
  } else if (call.cmd == "host_veto_close") {
    if (!args.contains("veto") || !args["veto"].is_boolean()) {
      reply(label, id, fail("host_veto_close needs a boolean veto"));
      return;
    }
    shell_.set_close_veto(label, args["veto"].get<bool>());
    reply(label, id, json(nullptr));
  } else if (call.cmd == "host_pick_folder") {
    auto start = text_arg("defaultPath");
    if (!start) {
      reply(label, id, fail("host_pick_folder needs a text defaultPath"));
      return;
    }
    // Label and id are captured by value because the answer may come after this function has
    // returned. A dialog left without a choice is answered with null, as a success.
    shell_.pick_folder(label, *start, [this, label, id](std::optional<std::string> folder) {
      reply(label, id, folder ? json(*folder) : json(nullptr));
    });
  } else if (call.cmd == "host_message_box") {
    auto title = text_arg("title");
    auto message = text_arg("message");
    auto kind_text = text_arg("kind");
    if (!title || !message || !kind_text) {
      reply(label, id, fail("host_message_box needs text title, message and kind"));
      return;
    }
    // An empty or missing kind stays Info; an unknown word is refused before a box is shown.
    MessageKind kind = MessageKind::Info;
    if (*kind_text == "warning") {
      kind = MessageKind::Warning;
    } else if (*kind_text == "error") {
      kind = MessageKind::Error;
    } else if (!kind_text->empty() && *kind_text != "info") {
      reply(label, id, fail("host_message_box kind must be info, warning or error"));
      return;
    }
    shell_.message_box(label, *title, *message, kind,
                       [this, label, id] { reply(label, id, json(nullptr)); });
  }
}

}  // namespace kestrel
