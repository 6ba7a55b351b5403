#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/escape.h"
#include "core/redact.h"

namespace kestrel::log {
namespace {

constexpr std::uintmax_t kMaxKeptLogSize = 40'000;

struct State {
  std::atomic<int> threshold{static_cast<int>(Level::Info)};
  std::mutex mutex;  // guards logger replacement, not line writing (the sinks lock per line)
  std::shared_ptr<spdlog::logger> logger;
  std::filesystem::path file;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("kestrel", sinks.begin(), sinks.end());
  // We format the whole line ourselves; spdlog only serialises and writes it.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  // A failed run uploads this file, so every line must be on disk before the upload reads it.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> current_logger() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.logger) {
    s.logger = make_logger({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  }
  return s.logger;
}

std::string utc_prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

Level threshold_from_args(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--debug") {
      return Level::Debug;
    }
  }
  return Level::Info;
}

std::filesystem::path log_file_path(const std::filesystem::path& home,
                                    std::string_view bundle_identifier,
                                    std::string_view product_name) {
  return home / "Library" / "Logs" / std::string(bundle_identifier) /
         (std::string(product_name) + ".log");
}

Result<void> init(const std::filesystem::path& log_file, Level threshold) {
  return init(log_file, threshold, Outputs{});
}

Result<void> init(const std::filesystem::path& log_file, Level threshold, Outputs outputs) {
  std::error_code ec;
  const std::filesystem::path folder = log_file.parent_path();
  if (folder.empty()) {
    return fail("Could not determine the log folder for " + log_file.string());
  }
  // create_directories uses mode 0777 reduced by the umask, as wanted.
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    return fail("Could not create the log folder " + folder.string() + ": " +
                (ec ? ec.message() : std::string("not a directory")));
  }
  // The file only shrinks at start-up: a run may grow it past the limit, the next start drops it.
  const std::uintmax_t size = std::filesystem::file_size(log_file, ec);
  if (!ec && size > kMaxKeptLogSize && !outputs.keep_whole) {
    std::filesystem::remove(log_file, ec);
  }

  // A link planted at the log's name would have every line written wherever it points.
  if (const int fd =
          ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
      fd < 0) {
    return fail("Could not open the log file " + log_file.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
  } else {
    ::close(fd);
  }
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_sink;
  try {
    file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false);
  } catch (const std::exception& e) {
    return fail("Could not open the log file " + log_file.string() + ": " + e.what());
  }

  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<spdlog::sink_ptr> sinks;
  if (outputs.console == Outputs::Console::standard_output) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else if (outputs.console == Outputs::Console::standard_error) {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  sinks.push_back(file_sink);
  s.logger = make_logger(std::move(sinks));
  s.file = log_file;
  s.threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
  return {};
}

void shutdown() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.logger) {
    s.logger->flush();
  }
  s.logger.reset();
  s.file.clear();
  s.threshold.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
}

bool enabled(Level level) {
  return static_cast<int>(level) <= state().threshold.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) {
    return;
  }
  // Redaction runs on the escaped text, the form that reaches the file and the terminal, so an
  // address split by a control character is still read as one.
  std::string line = fmt::format("{}[{}][{}] {}", utc_prefix(), level_name(level),
                                 redact_userinfo_in_text(escape_control(target)),
                                 redact_userinfo_in_text(escape_control(message)));
  try {
    current_logger()->log(spdlog::level::info, spdlog::string_view_t(line));
  } catch (...) {
    // A line that cannot be written is lost; the writer is never told.
  }
}

std::filesystem::path current_file() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.file;
}

}  // namespace kestrel::log
