// The certificates the proxy issued under an earlier local authority go
// with it. Caddy keeps a leaf it issued in its storage and serves it again
// after a reload (or loads it at its start), until the leaf's renewal hours
// later, so a browser that trusts only the new root would warn meanwhile.
// Before each reload the leaves in the proxy's storage are checked against
// the intermediate the Caddyfile names; when one was signed by another, the
// local leaves are removed and the reload is forced (a reload of the same
// text keeps what Caddy holds in memory), and Caddy issues new ones. Read
// and removed through the container, whose "/data" is the proxy's data in
// either mode.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "agent/internal/ingress/local_authority.h"
#include "agent/internal/ingress/manager.h"
#include "agent/internal/ingress/proxy_exec.h"
#include "agent/internal/ingress/tar_file.h"
#include "agent/internal/ingress/text_rules.h"
#include "agent/internal/runtime/container/engine_answer.h"

namespace tessal::ingress {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr std::string_view kLocalLeaves = "/data/caddy/certificates/local";

Cert readCert(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
}

}  // namespace

Result<bool> Manager::dropLeavesOfEarlierAuthority(std::stop_token stop) {
  auto authority = localAuthority();
  if (!authority) return fail(wrap("local authority", authority.error()));
  Cert intermediate = readCert(authority->files[2].content);
  if (!intermediate) return fail("local authority: unreadable intermediate certificate");

  unixhttp::Request get;
  get.target = fmt::format("/containers/{}/archive?path={}", kProxyName, kLocalLeaves);
  auto answer = docker_.HTTP().send(get, stop);
  if (!answer) return fail(wrap("read the proxy's local certificates", answer.error()));
  if (answer->status == 404) return false;
  if (answer->status != 200) {
    return fail(container::engineAnswer(
        fmt::format("read the proxy's local certificates {}: {}", answer->status, answer->body)));
  }
  bool earlier = false;
  auto read = readTar(
      answer->body, [](const std::string& path) { return path.ends_with(".crt"); },
      [&](const std::string&, std::string pem) {
        Cert leaf = readCert(pem);
        if (!leaf || X509_verify(leaf.get(), X509_get0_pubkey(intermediate.get())) != 1) earlier = true;
      });
  if (!read) return fail(wrap("read the proxy's local certificates", read.error()));
  if (!earlier) return false;

  auto ran = runInContainer(docker_.HTTP(), kProxyName, {"rm", "-rf", std::string(kLocalLeaves)}, true,
                            std::move(stop));
  if (!ran) return fail(wrap("drop certificates of an earlier local authority", ran.error()));
  if (ran->exitCode != 0) {
    return fail(fmt::format("drop certificates of an earlier local authority: exit={} output={}", ran->exitCode,
                            sanitize(ran->output)));
  }
  log_.info("dropped the proxy's certificates of an earlier local authority",
            {{"authority", authority->id.substr(0, 12)}});
  return true;
}

}  // namespace tessal::ingress
