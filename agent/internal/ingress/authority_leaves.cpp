// The certificates the proxy issued under an earlier local authority go
// with it. Caddy keeps a leaf it issued in its storage and serves it again
// after a reload (or loads it at its start), until the leaf's renewal hours
// later, so a browser that trusts only the new root would warn meanwhile.
// Caddy also keeps the leaves it holds in memory across reloads of its
// configuration, as long as the authority's name stays "local". So after a
// reload that found a leaf in its storage signed by another intermediate
// than the one the Caddyfile names, the local leaves are removed and the
// proxy restarted: a new process starts with an empty cache and issues new
// ones. Read and removed through the container, whose "/data" is the
// proxy's data in either mode.
#include <openssl/err.h>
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
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  ERR_clear_error();
  return cert;
}

}  // namespace

Result<bool> Manager::holdsLeavesOfEarlierAuthority(std::stop_token stop) {
  auto authority = localAuthority();
  if (!authority) return fail(wrap("local authority", authority.error()));
  Cert intermediate = readCert(authority->files[2].content);
  if (!intermediate) return fail("local authority: unreadable intermediate certificate");

  unixhttp::Request get;
  get.target = fmt::format("/containers/{}/archive?path={}", kProxyName, kLocalLeaves);
  auto answer = docker_.HTTP().send(get, std::move(stop));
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
        // A file that holds no certificate was signed by no authority.
        Cert leaf = readCert(pem);
        if (leaf && X509_verify(leaf.get(), X509_get0_pubkey(intermediate.get())) != 1) earlier = true;
        ERR_clear_error();
      });
  if (!read) return fail(wrap("read the proxy's local certificates", read.error()));
  return earlier;
}

Status Manager::reloadWithCurrentLeaves(std::stop_token stop) {
  // One hold across all of it: another caller's reload between this one's
  // and its restart would meet a stopping proxy.
  std::lock_guard lock(proxyMu_);
  // Read before the reload, removed after it: a reload that fails leaves
  // them, so the next one finds them again.
  auto earlier = holdsLeavesOfEarlierAuthority(stop);
  if (!earlier) log_.warn("read the proxy's certificates", {{"err", earlier.error()}});
  if (auto st = reloadCaddy(stop); !st) return st;
  if (!earlier || !*earlier) return {};
  auto ran = runInContainer(docker_.HTTP(), kProxyName, {"rm", "-rf", std::string(kLocalLeaves)}, true, stop);
  if (!ran || ran->exitCode != 0) {
    log_.warn("drop certificates of an earlier local authority",
              {{"err", ran ? fmt::format("exit={} output={}", ran->exitCode, sanitize(ran->output))
                           : ran.error().message()}});
    return {};
  }
  log_.info("dropped the proxy's certificates of an earlier local authority");
  return restartCaddy(std::move(stop));
}

}  // namespace tessal::ingress
