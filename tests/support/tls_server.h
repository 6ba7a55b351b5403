// Servers whose TLS is wrong in one way, for tests of what the client says about it: server
// certificates signed by test_ca() that carry one defect each, made with the openssl CLI, and
// `openssl s_server` on a loopback port presenting one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_servers.h"

namespace kestrel::test {

enum class CertDefect {
  none,           // what test_ca() issues, from `openssl ca`
  expired,        // valid during one day of 2020
  not_yet_valid,  // valid from 2099
  weak_key,       // an RSA key of 1024 bits
  sha1,           // signed with SHA-1
  other_name,     // made for DNS:other.example only
};

struct TestCert {
  fs::path cert_file;
  fs::path key_file;
};

// Made once per defect per test process, beside test_ca().
const TestCert& defective_certificate(CertDefect defect);

// `openssl s_server -www` on 127.0.0.1 with `cert`, at security level 0 so that it serves what
// the client is to refuse; `extra` adds switches ("-tls1" for a server limited to TLS 1.0). ok()
// once it accepts connections.
class OpensslServer {
 public:
  explicit OpensslServer(const TestCert& cert, const std::vector<std::string>& extra = {});
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;  // "https://127.0.0.1:port" + path

 private:
  TempDir dir_{"kestrel-s-server"};
  ChildProcess process_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

}  // namespace kestrel::test
