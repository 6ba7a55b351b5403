// The native side of the page bridge (docs/bridge.md), above any backend: it reads the page's
// messages, answers the host services through the Shell, hands every other command to the
// CommandHandler, and turns every outcome into exactly one reply script for the calling window.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/shell.h"

namespace kestrel {

// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 16 misreads the implicit members.
struct BridgeCall {
  std::int64_t id = 0;
  std::string cmd;
  nlohmann::json args;
};

// Reads one message. A message without a usable id cannot be answered: that fails with id 0 in
// the error's place, and the caller only logs it.
// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 16 misreads the implicit members.
struct BridgeParse {
  std::int64_t id = 0;  // 0 when the message carries no positive integer id
  Result<BridgeCall> call;
};
BridgeParse parse_bridge_message(std::string_view text);

// Scripts evaluated in a page. The JSON inside is valid JavaScript whatever the strings hold;
// invalid UTF-8 is replaced rather than refused. Both do nothing in a page without the bridge
// (the trace window once it shows a tracking page).
std::string reply_script(std::int64_t id, bool ok, const nlohmann::json& value);
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload);

bool is_host_service(std::string_view cmd);

class Bridge {
 public:
  Bridge(Shell& shell, CommandHandler handler);
  // Waits for commands still running on their own threads.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A message posted by the page of the window with this label. Main thread only.
  void receive(std::string_view label, std::string_view text);

 private:
  void host_service(const std::string& label, const BridgeCall& call);
  void reply(const std::string& label, std::int64_t id, const Result<nlohmann::json>& result);
  Result<nlohmann::json> run_command(const BridgeCall& call);

  Shell& shell_;
  CommandHandler handler_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace kestrel
