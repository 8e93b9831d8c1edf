// Reading the proxy's certificates back: expiry and issuer per domain.
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "agent/internal/ingress/manager.h"
#include "agent/internal/ingress/proxy_exec.h"
#include "agent/internal/ingress/tar_file.h"
#include "common/read_file.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCertSuffix = ".crt";

// The domain a certificate file is named for, or "" when it is no ".crt".
std::string domainOfCertFile(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  if (!base.ends_with(kCertSuffix) || base.size() == kCertSuffix.size()) return "";
  return base.substr(0, base.size() - kCertSuffix.size());
}

// The issuer's common name, else its first organisation, else "".
std::string issuerName(X509* cert) {
  X509_NAME* issuer = X509_get_issuer_name(cert);
  for (int nid : {NID_commonName, NID_organizationName}) {
    int at = X509_NAME_get_index_by_NID(issuer, nid, -1);
    if (at < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, at));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) continue;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace

void Manager::recordCert(const std::string& domain, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &size) != 1) return;
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  struct DerFree {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
  };
  std::unique_ptr<unsigned char, DerFree> derOwner(der);
  if (type != "CERTIFICATE") return;
  const unsigned char* at = der;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &at, size), X509_free);
  if (!cert) {
    log_.debug("parse cert", {{"domain", domain}, {"err", "x509: malformed certificate"}});
    return;
  }
  std::tm notAfter{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter) != 1) {
    log_.debug("parse cert", {{"domain", domain}, {"err", "x509: malformed validity"}});
    return;
  }
  auto when = std::chrono::system_clock::from_time_t(timegm(&notAfter));
  if (auto st = store_.SetDomainCert(domain, when, issuerName(cert.get())); !st) {
    log_.warn("set domain cert", {{"domain", domain}, {"err", st.error()}});
  }
}

Status Manager::ScanCerts(std::stop_token stop) {
  auto domains = store_.ListDomains();
  if (!domains) return fail(wrap("list domains", domains.error()));
  std::map<std::string, bool> wanted;
  for (const auto& d : *domains) wanted[d.Domain] = true;
  if (cfg_.Containerized) {
    scanCertsContainerized(stop, wanted);
    return {};
  }
  const fs::path root = fs::path(paths_.CaddyData) / "caddy" / "certificates";
  std::error_code ec;
  if (!fs::exists(root, ec)) return {};
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr) || typeErr) continue;
    std::string domain = domainOfCertFile(it->path().string());
    if (domain.empty() || !wanted.contains(domain)) continue;
    auto bytes = readFile(it->path());
    if (!bytes) {
      log_.debug("read cert", {{"path", it->path().string()}, {"err", bytes.error()}});
      continue;
    }
    recordCert(domain, *bytes);
  }
  return {};
}

void Manager::scanCertsContainerized(std::stop_token stop, const std::map<std::string, bool>& wanted) {
  unixhttp::Request r;
  r.target = std::string("/containers/") + std::string(kProxyName) + "/archive?path=/data/caddy/certificates";
  auto answer = docker_.HTTP().send(r, std::move(stop));
  if (!answer) {
    log_.debug("scan certs: archive request", {{"err", answer.error()}});
    return;
  }
  if (answer->status == 404) return;
  if (answer->status != 200) {
    log_.debug("scan certs: archive status", {{"status", answer->status}});
    return;
  }
  auto read = readTar(
      answer->body,
      [&](const std::string& path) {
        std::string domain = domainOfCertFile(path);
        return !domain.empty() && wanted.contains(domain);
      },
      [&](const std::string& path, std::string bytes) { recordCert(domainOfCertFile(path), bytes); });
  if (!read) log_.debug("scan certs: tar read", {{"err", read.error()}});
}

Status Manager::chmodCertsForAgentRead(std::stop_token stop) {
  if (cfg_.Containerized) return {};
  static const std::vector<std::string> cmd = {
      "sh", "-c",
      "chmod o+rx /data /data/caddy 2>/dev/null; if [ -d /data/caddy/certificates ]; then find "
      "/data/caddy/certificates -type d -exec chmod o+rx {} + ; find /data/caddy/certificates -name '*.crt' -exec "
      "chmod o+r {} + ; fi"};
  auto ran = runInContainer(docker_.HTTP(), kProxyName, cmd, false, std::move(stop));
  if (!ran) return fail(ran.error());
  return {};
}

}  // namespace tessal::ingress
