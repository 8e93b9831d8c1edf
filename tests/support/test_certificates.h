#pragma once
// A throwaway certificate authority and a server certificate it signed, for
// TLS peers in tests; a test trusts the CA alone (SSL_CERT_FILE), never the
// system's store.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"

namespace tessal::testing {

// Runs the openssl steps in `dir`; the first failure's words, or "".
inline std::string runOpenssl(const std::vector<std::vector<std::string>>& steps, const std::filesystem::path& dir) {
  for (const auto& argv : steps) {
    auto run = tessal::testsupport::runProgram(argv, dir);
    if (run.status != 0) return "openssl " + argv[1] + ": " + run.err;
  }
  return "";
}

// A server certificate "<stem>.pem" with its key "<stem>.key" in `dir`,
// signed by the CA `caCert` with key `caKey`. `names`: its subjectAltName
// entries, e.g. "DNS:localhost" or "IP:127.0.0.1". The first failure's
// words, or "".
inline std::string issueServerCertificate(const std::filesystem::path& dir, const std::string& stem,
                                          const std::string& caCert, const std::string& caKey,
                                          const std::string& names) {
  const std::filesystem::path ext = dir / (stem + ".cnf"), csr = dir / (stem + ".csr");
  tessal::testsupport::writeText(ext, "subjectAltName=" + names + "\n");
  return runOpenssl(
      {{"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        (dir / (stem + ".key")).string(), "-out", csr.string(), "-subj", "/CN=tessal test server"},
       {"openssl", "x509", "-req", "-in", csr.string(), "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
        (dir / (stem + ".pem")).string(), "-days", "1", "-extfile", ext.string()}},
      dir);
}

struct TestCertificates {
  // `names`: the server certificate's subjectAltName entries.
  explicit TestCertificates(const std::filesystem::path& dir,
                            const std::string& names = "DNS:localhost,DNS:cloud.localhost") {
    ca = (dir / "ca.pem").string();
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    problem = runOpenssl({{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", (dir / "ca.key").string(), "-out", ca, "-days", "1", "-subj", "/CN=tessal test ca"}},
                         dir);
    if (problem.empty()) problem = issueServerCertificate(dir, "server", ca, (dir / "ca.key").string(), names);
  }
  std::string ca, cert, key, problem;
};

}  // namespace tessal::testing
