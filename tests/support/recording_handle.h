// An AppHandle that records what the commands asked of the windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"

namespace kestrel::test {

class RecordingHandle : public AppHandle {
 public:
  struct Call {
    std::string what;   // "emit", "eval", "close_window", "exit"
    std::string label;  // event name or window label
    std::string text;   // payload JSON text, script, or exit code
    std::chrono::steady_clock::time_point at;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    add({"emit", std::string(event), payload.dump(), {}});
  }
  void eval(std::string_view label, const std::string& script) override {
    add({"eval", std::string(label), script, {}});
  }
  void close_window(std::string_view label) override {
    add({"close_window", std::string(label), "", {}});
  }
  void exit(int code) override { add({"exit", "", std::to_string(code), {}}); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> emitted(std::string_view event) const {
    std::vector<std::string> out;
    for (const Call& c : calls()) {
      if (c.what == "emit" && c.label == event) {
        out.push_back(c.text);
      }
    }
    return out;
  }

 private:
  void add(Call call) {
    call.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace kestrel::test
