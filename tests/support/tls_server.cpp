#include "support/tls_server.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "system/process.h"

namespace kestrel::test {
namespace {

bool openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result =
      run_process(argv, {.working_dir = std::nullopt, .timeout = std::chrono::milliseconds(30000)});
  if (!result || !result->success()) {
    ADD_FAILURE() << "openssl " << args.front() << " failed: " << (result ? result->err : "");
    return false;
  }
  return true;
}

// `openssl ca` rather than `openssl x509 -req`: only it takes any start and end date.
struct Issuer {
  fs::path dir;
  fs::path config;

  explicit Issuer(const fs::path& d) : dir(d), config(d / "ca.cnf") {
    fs::create_directories(dir / "issued");
    write_file(dir / "index.txt", "");
    write_file(dir / "serial", "1000\n");
    write_file(config, "[ca]\ndefault_ca = throwaway\n[throwaway]\ndatabase = " +
                           (dir / "index.txt").string() + "\nnew_certs_dir = " +
                           (dir / "issued").string() + "\nserial = " + (dir / "serial").string() +
                           "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                           "[any]\ncommonName = supplied\n");
  }

  bool issue(const fs::path& csr, const fs::path& out, CertDefect defect) const {
    const TestCa& ca = test_ca();
    const std::string san =
        defect == CertDefect::other_name ? "DNS:other.example" : "IP:127.0.0.1,DNS:localhost";
    const fs::path ext = dir / ("ext-" + out.stem().string());
    write_file(ext,
               "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=" +
                   san + "\n");
    std::vector<std::string> args = {"ca",
                                     "-batch",
                                     "-notext",
                                     "-config",
                                     config.string(),
                                     "-cert",
                                     ca.ca_file.string(),
                                     "-keyfile",
                                     (ca.ca_file.parent_path() / "ca.key").string(),
                                     "-in",
                                     csr.string(),
                                     "-out",
                                     out.string(),
                                     "-extfile",
                                     ext.string()};
    if (defect == CertDefect::expired) {
      args.insert(args.end(), {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"});
    } else if (defect == CertDefect::not_yet_valid) {
      args.insert(args.end(), {"-startdate", "20990101000000Z", "-enddate", "20991231000000Z"});
    } else {
      args.insert(args.end(), {"-days", "2"});
    }
    if (defect == CertDefect::sha1) {
      args.insert(args.end(), {"-md", "sha1"});
    }
    return openssl(args);
  }
};

std::string name_of(CertDefect defect) {
  switch (defect) {
    case CertDefect::none:
      return "none";
    case CertDefect::expired:
      return "expired";
    case CertDefect::not_yet_valid:
      return "not-yet-valid";
    case CertDefect::weak_key:
      return "weak-key";
    case CertDefect::sha1:
      return "sha1";
    case CertDefect::other_name:
      return "other-name";
  }
  return "other";
}

}  // namespace

const TestCert& defective_certificate(CertDefect defect) {
  static std::mutex mutex;
  static std::map<CertDefect, TestCert> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(defect); it != made.end()) {
    return it->second;
  }
  static const Issuer issuer(test_ca().ca_file.parent_path() / "defective");
  const std::string name = name_of(defect);
  TestCert cert{issuer.dir / (name + ".pem"), issuer.dir / (name + ".key")};
  const fs::path csr = issuer.dir / (name + ".csr");
  const std::vector<std::string> key =
      defect == CertDefect::weak_key
          ? std::vector<std::string>{"-newkey", "rsa:1024"}
          : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
  std::vector<std::string> req = {"req"};
  req.insert(req.end(), key.begin(), key.end());
  req.insert(req.end(), {"-nodes", "-keyout", cert.key_file.string(), "-out", csr.string(), "-subj",
                         "/CN=localhost"});
  if (!openssl(req) || !issuer.issue(csr, cert.cert_file, defect)) {
    ADD_FAILURE() << "could not make the " << name << " certificate";
  }
  return made.emplace(defect, std::move(cert)).first->second;
}

OpensslServer::OpensslServer(const TestCert& cert, const std::vector<std::string>& extra) {
  port_ = free_port();
  std::vector<std::string> argv = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:" + std::to_string(port_),
                                   "-cert",   cert.cert_file.string(),
                                   "-key",    cert.key_file.string(),
                                   "-www",    "-quiet",
                                   "-cipher", "DEFAULT@SECLEVEL=0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ok_ = port_ != 0 && process_.start(argv, false, dir_ / "stderr.txt") &&
        wait_for_port(port_, std::chrono::seconds(30));
  if (!ok_) {
    ADD_FAILURE() << "openssl s_server did not start: " << read_file(dir_ / "stderr.txt");
  }
}

std::string OpensslServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kestrel::test
