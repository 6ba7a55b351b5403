#include "app/silent_display.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/escape.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/utf8.h"

namespace kestrel {

std::string format_speed(double bytes, double seconds) {
  if (!(seconds > 0) || !std::isfinite(bytes)) {
    return "0.00 KB/s";
  }
  double speed = bytes / 1024.0 / seconds;
  const char* unit = "KB/s";
  if (speed > 1000) {
    speed /= 1024.0;
    unit = "MB/s";
  }
  return fmt::format("{:.2f} {}", speed, unit);
}

std::string render_progress(std::optional<double> percent, const std::string& speed,
                            const std::string& step, int bar_width) {
  const double shown = percent && std::isfinite(*percent) ? std::clamp(*percent, 0.0, 100.0) : 0.0;
  const int filled = static_cast<int>(shown / 100.0 * bar_width);
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(bar_width - filled), '-') + "] ";
  line += percent && std::isfinite(*percent) ? fmt::format("{:5.1f}%", shown) : "   --%";
  if (!speed.empty()) {
    line += "  " + speed;
  }
  return line + "  " + step;
}

std::string terminal_safe(std::string_view text) {
  return redact_userinfo_in_text(escape_control(utf8_lossy(text)));
}

std::string format_size(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (value >= 1e9) {
    return fmt::format("{:.1f} GB", value / 1e9);
  }
  if (value >= 1e6) {
    return fmt::format("{:.0f} MB", std::ceil(value / 1e6));
  }
  return fmt::format("{:.0f} KB", std::ceil(value / 1e3));
}

FailureReport failure_report(const Error& error) {
  FailureReport failure;
  failure.message = error.message;
  failure.kind = error.kind;
  failure.detail = redact_userinfo_in_text(error.detail);
  if (error.host) {
    failure.host = redact_userinfo_in_text(*error.host);
  }
  failure.issuer = error.issuer;
  failure.required_bytes = error.required_bytes;
  failure.status = error.status;
  failure.tls_problem = error.tls_problem;
  failure.proxy_variable = error.proxy_variable;
  return failure;
}

ErrorKind error_kind_from_name(std::string_view name) {
  for (int k = 0; k <= static_cast<int>(ErrorKind::cancelled); ++k) {
    if (to_string(static_cast<ErrorKind>(k)) == name) {
      return static_cast<ErrorKind>(k);
    }
  }
  return ErrorKind::internal;
}

namespace {

constexpr std::string_view kAgain = "run the installer again.";

// The server named by the failure, or the words for the one it was talking to.
std::string server_of(const FailureReport& f, std::string_view unnamed = "the download server") {
  return f.host ? terminal_safe(*f.host) : std::string(unnamed);
}

// A refused handshake by its cause: only an authority the system does not know is interception;
// a certificate past its date, a weak one or one for another name is the server's to fix.
std::string tls_sentence(const FailureReport& f) {
  const std::string server = server_of(f);
  if (f.issuer && (!f.tls_problem || *f.tls_problem == TlsProblem::untrusted)) {
    return fmt::format(
        "The connection was intercepted by \"{}\". Allow {} in that security software or "
        "network filter, or turn it off, and {}",
        terminal_safe(*f.issuer), server, kAgain);
  }
  constexpr std::string_view kLater = "Try again later, and tell support if it lasts.";
  switch (f.tls_problem.value_or(TlsProblem::untrusted)) {
    case TlsProblem::expired:
      return fmt::format(
          "The security certificate of {} has expired. Check this Mac's date and time; if they "
          "are right, the server has to renew its certificate. {}",
          server, kLater);
    case TlsProblem::not_yet_valid:
      return fmt::format(
          "The security certificate of {} is not valid yet. Check this Mac's date and time, "
          "then {}",
          server, kAgain);
    case TlsProblem::weak_key:
      return fmt::format(
          "The security certificate of {} has a key too short to be trusted; the server has to "
          "replace it. {}",
          server, kLater);
    case TlsProblem::weak_hash:
      return fmt::format(
          "The security certificate of {} is signed with an outdated hash (such as SHA-1); the "
          "server has to replace it. {}",
          server, kLater);
    case TlsProblem::wrong_host:
      return fmt::format(
          "The security certificate that answered for {} was made for another server name. A "
          "sign-in page or filter of the network may be in the way; check it and {}",
          server, kAgain);
    case TlsProblem::old_protocol:
      return fmt::format(
          "{} offers only an outdated TLS version, which this installer does not accept. {}",
          server_of(f, "The download server"), kLater);
    case TlsProblem::untrusted:
      break;
  }
  return fmt::format(
      "A secure connection to {} could not be made. Check this Mac's date and time and any "
      "security software, then {}",
      server, kAgain);
}

// No connection, no answer, a refused or intercepted handshake, an error status.
std::string connection_sentence(const FailureReport& f) {
  switch (f.kind) {
    case ErrorKind::network:
      return fmt::format("Could not connect to {}. Check the internet connection and {}",
                         server_of(f), kAgain);
    case ErrorKind::timeout:
      return fmt::format("{} stopped answering. Check the internet connection and {}",
                         server_of(f, "The download server"), kAgain);
    case ErrorKind::tls:
      return tls_sentence(f);
    default:
      return fmt::format("{} answered with an error{}. Wait a while and {}",
                         server_of(f, "The download server"),
                         f.status ? fmt::format(" (HTTP status {})", *f.status) : "", kAgain);
  }
}

// Names the variable that held the proxy when it came from the environment.
std::string proxy_sentence(const FailureReport& f) {
  const std::string variable = f.proxy_variable ? terminal_safe(*f.proxy_variable) : "";
  if (f.status == 407) {
    return fmt::format(
        "The proxy asks for a password{}. Put the user name and password in {} "
        "(http://user:password@proxy:port, with \"@\", \":\", \"/\" and \"#\" in them "
        "percent-encoded) or in the system's proxy settings, and {}",
        f.host ? " (" + server_of(f) + ")" : "", variable.empty() ? "HTTPS_PROXY" : variable,
        kAgain);
  }
  return fmt::format(
      "The proxy {}refused the connection or could not be reached. Check {} or the system's "
      "proxy settings, and {}",
      f.host ? server_of(f) + " " : "",
      variable.empty() ? std::string("HTTPS_PROXY and HTTP_PROXY") : variable, kAgain);
}

std::string disk_sentence(const FailureReport& f) {
  if (f.kind == ErrorKind::permission) {
    return fmt::format(
        "The installer may not write to a folder it needs. Check that folder's permissions "
        "(see the cause below) and {}",
        kAgain);
  }
  if (f.required_bytes) {
    return fmt::format("There is not enough free space on this Mac. Free at least {} and {}",
                       format_size(*f.required_bytes), kAgain);
  }
  return fmt::format("There is not enough free space on this Mac. Free some space and {}", kAgain);
}

// A damaged file, a short one, an archive that does not unpack, a feed that is not the maker's.
std::string content_sentence(const FailureReport& f) {
  switch (f.kind) {
    case ErrorKind::checksum:
      return fmt::format("A downloaded file was damaged on the way. Please {}", kAgain);
    case ErrorKind::size:
      return fmt::format("A download was cut short or longer than announced. Please {}", kAgain);
    case ErrorKind::archive:
      return fmt::format(
          "A downloaded archive could not be unpacked. Please {} If it happens again, send the "
          "log file to support.",
          kAgain);
    case ErrorKind::feed:
      return "The download list is not valid (see the cause below), so nothing was installed. "
             "Try again later, and tell support if it lasts.";
    default:
      break;
  }
  // An authentic signature past its date is the maker's to renew, not a filter's doing.
  if (f.detail.find("signature expired") != std::string::npos) {
    return "The download list's signature has expired, so it was not used. Check that this "
           "computer's date is right; if it is, the maker has to renew the list. Try again "
           "later, and tell support if it lasts.";
  }
  return fmt::format(
      "The download list is not signed by the maker, so it was not used. A proxy or filter "
      "may be changing downloads; check it and {}",
      kAgain);
}

}  // namespace

std::string failure_sentence(const FailureReport& f, std::string_view product) {
  switch (f.kind) {
    case ErrorKind::network:
    case ErrorKind::timeout:
    case ErrorKind::tls:
    case ErrorKind::http:
      return connection_sentence(f);
    case ErrorKind::proxy:
      return proxy_sentence(f);
    case ErrorKind::disk_full:
    case ErrorKind::permission:
      return disk_sentence(f);
    case ErrorKind::checksum:
    case ErrorKind::size:
    case ErrorKind::archive:
    case ErrorKind::signature:
    case ErrorKind::feed:
      return content_sentence(f);
    case ErrorKind::busy:
      return fmt::format("Another installation is running. Wait until it ends, then {}", kAgain);
    case ErrorKind::app_running:
      return fmt::format("{} is running. Quit it and {}", terminal_safe(product), kAgain);
    case ErrorKind::cancelled:
      return fmt::format("The installation was stopped. To finish it, {}", kAgain);
    case ErrorKind::internal:
      break;
  }
  return fmt::format(
      "The installation failed. Please {} If it happens again, send the log file to support.",
      kAgain);
}

std::string failure_text(const FailureReport& failure, std::string_view product,
                         std::string_view log_path) {
  std::string text = "installation failed: " + terminal_safe(failure.message) + "\n" +
                     failure_sentence(failure, product) + "\n";
  if (!failure.detail.empty()) {
    text += "cause: " + terminal_safe(failure.detail) + "\n";
  }
  if (!log_path.empty()) {
    text += "log: " + terminal_safe(log_path) + "\n";
  }
  return text;
}

int exit_code_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::network:
    case ErrorKind::timeout:
    case ErrorKind::tls:
    case ErrorKind::proxy:
    case ErrorKind::http:
      return 3;
    case ErrorKind::disk_full:
    case ErrorKind::permission:
      return 4;
    case ErrorKind::checksum:
    case ErrorKind::signature:
    case ErrorKind::archive:
    case ErrorKind::size:
    case ErrorKind::feed:
      return 5;
    case ErrorKind::busy:
    case ErrorKind::app_running:
      return 6;
    case ErrorKind::cancelled:
      return kExitCancelled;
    case ErrorKind::internal:
      break;
  }
  return 1;
}

std::string exit_code_help() {
  return R"(Exit status:
  0  installed, or already installed (nothing to do)
  1  failed: a fault of the installer, or start-up failed
  2  a wrong argument, or a managed or --policy file that cannot be used
  3  network: no connection, a timeout, a TLS, proxy or HTTP failure
  4  disk: not enough free space, or a folder the installer may not write
  5  download content: a checksum, size, archive or feed signature failure, or an invalid feed
  6  another installation is running, or the application is running
  7  interrupted (SIGINT, SIGTERM, or the window's cancel): nothing installed was changed
)";
}

TerminalBar::TerminalBar(std::FILE* out) : out_(out) {
  std::fflush(out_);
  const int fd = fileno(out_);
  int fds[2];
  if (fd < 0 || ::pipe(fds) != 0) {
    return;
  }
  term_fd_ = ::dup(fd);
  if (term_fd_ < 0 || ::dup2(fds[1], fd) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    term_fd_ = -1;
    return;
  }
  ::close(fds[1]);
  out_fd_ = fd;
  reader_ = std::thread([this, in = fds[0]] { pump(in); });
}

TerminalBar::~TerminalBar() {
  stop();
}

void TerminalBar::show(const std::string& line) {
  std::lock_guard lock(mutex_);
  bar_ = line;
  write_all("\r\033[K" + bar_);
}

void TerminalBar::stop() {
  if (out_fd_ < 0) {
    return;
  }
  std::fflush(out_);
  ::dup2(term_fd_, out_fd_);  // closes the pipe's last writer: the reader sees its end
  reader_.join();
  {
    std::lock_guard lock(mutex_);
    if (!bar_.empty()) {
      write_all("\r\033[K" + bar_ + "\n");
    }
  }
  ::close(term_fd_);
  out_fd_ = -1;
}

void TerminalBar::pump(int in) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = pending.rfind('\n');
    if (end == std::string::npos) {
      continue;
    }
    std::lock_guard lock(mutex_);
    write_all("\r\033[K" + pending.substr(0, end + 1) + bar_);
    pending.erase(0, end + 1);
  }
  std::lock_guard lock(mutex_);
  if (!pending.empty()) {
    write_all("\r\033[K" + pending + "\n" + bar_);
  }
  ::close(in);
}

void TerminalBar::write_all(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(term_fd_, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kestrel
