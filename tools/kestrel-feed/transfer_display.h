// Sizes, speeds and the progress display shared by the get and check verbs.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace kestrel::feed_tool {

// Divides by 1024 until the value is below 1024 or the last unit is reached: 1536 gives "1.5 KiB",
// 1023 stays "1023 B". Rounding comes after the unit is chosen, so 1048575 prints as "1024.0 KiB".
inline std::string human_bytes(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} {}", bytes, units[unit])
                   : fmt::format("{:.1f} {}", bytes, units[unit]);
}

// With no time elapsed there is no rate to give, and the "-" avoids a division by zero.
inline std::string human_speed(double bytes, double seconds) {
  return seconds > 0 ? human_bytes(bytes / seconds) + "/s" : "-";
}

// Progress on standard error: a bar redrawn in place on a terminal, a plain line per second
// otherwise (so a log file or a pipe gets readable lines, not carriage returns).
class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressDisplay(std::string label, std::optional<std::uint64_t> total)
      : label_(std::move(label)), total_(total), tty_(::isatty(2) == 1) {}

  void update(std::uint64_t bytes) {
    // Stored before the rate limit is applied, so that finish() draws the latest count even if
    // this call draws nothing.
    bytes_ = bytes;
    const auto now = Clock::now();
    if (now - last_draw_ < (tty_ ? std::chrono::milliseconds(100) : std::chrono::seconds(1))) {
      return;
    }
    last_draw_ = now;
    draw(false);
  }

  void finish() {
    // Without a terminal, a transfer that brought no bytes leaves no line in the log.
    if (tty_ || bytes_ > 0) {
      draw(true);
    }
  }

 private:
  void draw(bool done) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line = label_ + " ";
    // A total of zero is treated like an unknown one, which also keeps the division below defined.
    if (total_ && *total_ > 0) {
      // Capped at 1, because more bytes than announced would make the count of dots negative.
      const double fraction = std::min(1.0, static_cast<double>(bytes_) / *total_);
      if (tty_) {
        constexpr int width = 30;
        // Rounds down: 99% of 30 is 29.7 and fills 29 cells, so the bar is full only at 100%.
        const int filled = static_cast<int>(fraction * width);
        line += '[';
        line.append(filled, '#');
        line.append(width - filled, '.');
        line += "] ";
      }
      line += fmt::format("{:3.0f}% {} / {}", fraction * 100, human_bytes(bytes_),
                          human_bytes(*total_));
    } else {
      line += human_bytes(bytes_);
    }
    line += "  ";
    line += human_speed(bytes_, seconds);
    if (tty_) {
      // The carriage return goes back to the first column and the escape sequence clears the rest,
      // so a shorter line leaves nothing of a longer one behind. Only the final draw moves on to a
      // new line.
      std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), done ? "\n" : "");
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  std::string label_;
  std::optional<std::uint64_t> total_;
  bool tty_;
  std::uint64_t bytes_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
};

}  // namespace kestrel::feed_tool
