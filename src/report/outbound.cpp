#include "report/outbound.h"

#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "system/paths.h"

namespace kestrel {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The account the process runs as: its login name and its home folder, which may differ from
// HOME (a run under sudo, a HOME set by a script) and still appear in paths such as the
// installer's own.
struct Account {
  std::string name;
  std::string home;
};

Account account() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  return {found->pw_name == nullptr ? "" : found->pw_name,
          found->pw_dir == nullptr ? "" : found->pw_dir};
}

std::string host_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return {};
  }
  return buffer.data();
}

}  // namespace

PersonalNames this_machine_names() {
  PersonalNames names;
  const std::filesystem::path home = get_home_path();
  if (!home.empty()) {
    names.homes.push_back(home.string());
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(home, ec);
    if (!ec && resolved != home) {
      names.homes.push_back(resolved.string());
    }
    std::filesystem::path trimmed = home;
    while (trimmed.has_parent_path() && trimmed.filename().empty() && trimmed != "/") {
      trimmed = trimmed.parent_path();
    }
    names.users.push_back(trimmed.filename().string());
  }
  const Account self = account();
  names.homes.push_back(self.home);
  names.users.push_back(env_or_empty("USER"));
  names.users.push_back(env_or_empty("LOGNAME"));
  names.users.push_back(self.name);
  const std::string host = host_name();
  names.hosts.push_back(host);
  names.hosts.push_back(host.substr(0, host.find('.')));
  return names;
}

std::string outbound_text(std::string_view text) {
  return redact_outbound(text, this_machine_names());
}

bool is_send_host(std::string_view host) {
  return host.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

}  // namespace kestrel
