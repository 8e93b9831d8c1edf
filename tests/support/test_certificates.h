#pragma once
// A throwaway certificate authority and a server certificate it signed, for
// TLS peers in tests; a test trusts the CA alone (SSL_CERT_FILE), never the
// system's store.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"

namespace tessal::testing {

struct TestCertificates {
  // `names`: the server certificate's subjectAltName entries, e.g.
  // "DNS:localhost" or "IP:127.0.0.1".
  explicit TestCertificates(const std::filesystem::path& dir,
                            const std::string& names = "DNS:localhost,DNS:cloud.localhost") {
    namespace tt = tessal::testsupport;
    ca = (dir / "ca.pem").string();
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    tt::writeText(dir / "ext.cnf", "subjectAltName=" + names + "\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         (dir / "ca.key").string(), "-out", ca, "-days", "1", "-subj", "/CN=tessal test ca"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
         (dir / "server.csr").string(), "-subj", "/CN=tessal test server"},
        {"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca, "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-out", cert, "-days", "1", "-extfile",
         (dir / "ext.cnf").string()},
    };
    for (const auto& argv : steps) {
      auto run = tt::runProgram(argv, dir);
      if (run.status != 0) {
        problem = "openssl " + argv[1] + ": " + run.err;
        return;
      }
    }
  }
  std::string ca, cert, key, problem;
};

}  // namespace tessal::testing
