// Sends log lines to a temporary file for the life of the object, so a test can check the exact
// lines a step wrote.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace kestrel::test {

class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::temp_directory_path() / ("kestrel-feed-log-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(++counter) + ".log");
    std::filesystem::remove(path_);
    ok_ = log::init(path_, log::Level::Info).has_value();
  }
  ~LogCapture() {
    log::shutdown();
    std::filesystem::remove(path_);
  }
  bool ok() const { return ok_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // True when some line ends with "[level][target] message".
  bool has_line(const std::string& level, const std::string& target,
                const std::string& message) const {
    const std::string needle = "[" + level + "][" + target + "] " + message + "\n";
    return text().find(needle) != std::string::npos;
  }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace kestrel::test
