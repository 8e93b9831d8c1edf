#include "agent/internal/ingress/local_authority.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/make_dirs.h"
#include "common/read_file.h"
#include "common/sha256_hex.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long kRootDays = 3650;
// Made anew this long before its end, so a browser never meets an expired one.
constexpr long kRenewDays = 30;

struct Pair {
  Cert cert{nullptr, X509_free};
  Key key{nullptr, EVP_PKEY_free};
};

std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// The pair in `<stem>.crt` and `<keyDir>/<stem>.key`, when both parse and
// match.
std::optional<Pair> readPair(const fs::path& dir, const fs::path& keyDir, const std::string& stem) {
  auto certText = readFile(dir / (stem + ".crt"));
  auto keyText = readFile(keyDir / (stem + ".key"));
  if (!certText || !keyText) return std::nullopt;
  Bio certBio(BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())), BIO_free);
  Bio keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())), BIO_free);
  Pair pair;
  pair.cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  pair.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!pair.cert || !pair.key || X509_check_private_key(pair.cert.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return pair;
}

bool lastsBeyond(X509* cert, time_t when) { return X509_cmp_time(X509_get0_notAfter(cert), &when) > 0; }

Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, std::string_view value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, std::string(value).c_str());
  if (ext == nullptr) return fail(sslError());
  int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return fail(sslError());
  return {};
}

// A CA certificate for `key`, signed by `issuer` (null: by itself).
Result<Pair> makeCA(std::string_view commonName, const Pair* issuer, time_t now) {
  Pair made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  if (!made.key || !made.cert) return fail(sslError());
  X509* cert = made.cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError());
  serial[0] &= 0x7f;  // a positive number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) == nullptr ||
      X509_set_version(cert, X509_VERSION_3) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessal"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(std::string(commonName).c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : subject) != 1 ||
      X509_time_adj_ex(X509_getm_notBefore(cert), 0, -3600, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), kRootDays, 0, &now) == nullptr ||
      X509_set_pubkey(cert, made.key.get()) != 1) {
    return fail(sslError());
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  const std::string basic = issuer ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE";
  for (auto [nid, value] : {std::pair<int, std::string_view>{NID_basic_constraints, basic},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_name_constraints, kLocalNameConstraints}}) {
    if (auto st = addExtension(cert, &ctx, nid, value); !st) return fail(st.error());
  }
  if (issuer) {
    if (auto st = addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always"); !st) return fail(st.error());
  }
  if (X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256()) == 0) return fail(sslError());
  return made;
}

Status writePair(const fs::path& dir, const fs::path& keyDir, const std::string& stem, const Pair& pair) {
  Bio key(BIO_new(BIO_s_mem()), BIO_free);
  Bio cert(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !cert || PEM_write_bio_PrivateKey(key.get(), pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert.get(), pair.cert.get()) != 1) {
    return fail(fmt::format("encode {}: {}", stem, sslError()));
  }
  // The key first: a certificate is never left beside a key of another.
  if (auto st = writeFileAtomic(keyDir / (stem + ".key"), bioText(key.get()), 0600); !st) return st;
  return writeFileAtomic(dir / (stem + ".crt"), bioText(cert.get()), 0644);
}

// A root key an earlier version kept beside the certificates goes to its
// own folder, or away when that folder has one. It takes the folder's place
// when it is the one that matches root.crt and the folder's is not: an
// earlier version run after this one made a root of its own beside it.
Status moveRootKey(const fs::path& dir, const fs::path& rootKeyDir) {
  const fs::path old = dir / "root.key", kept = rootKeyDir / "root.key";
  std::error_code ec;
  if (!fs::exists(old, ec)) return {};
  if (!fs::exists(kept, ec) || (readPair(dir, dir, "root") && !readPair(dir, rootKeyDir, "root"))) {
    auto content = readFile(old);
    if (!content) return fail(content.error());
    if (auto st = writeFileAtomic(kept, *content, 0600); !st) return st;
  }
  if (!fs::remove(old, ec) && ec) return fail(fmt::format("remove {}: {}", old.string(), ec.message()));
  return {};
}

}  // namespace

Result<LocalAuthority> ensureLocalAuthority(const fs::path& dir, std::chrono::system_clock::time_point now) {
  return ensureLocalAuthority(dir, dir, now);
}

Result<LocalAuthority> ensureLocalAuthority(const fs::path& dir, const fs::path& rootKeyDir,
                                            std::chrono::system_clock::time_point now) {
  if (auto st = makeDirs(dir.string(), 0700); !st) return fail(st.error());
  if (rootKeyDir != dir) {
    if (auto st = makeDirs(rootKeyDir.string(), 0700); !st) return fail(st.error());
    if (auto st = moveRootKey(dir, rootKeyDir); !st) return fail(wrap("move root key", st.error()));
  }
  const time_t at = std::chrono::system_clock::to_time_t(now);
  const time_t renewBy = at + kRenewDays * 24 * 3600;

  std::optional<Pair> root = readPair(dir, rootKeyDir, "root");
  bool newRoot = false;
  if (!root || !lastsBeyond(root->cert.get(), renewBy)) {
    auto made = makeCA("Tessal Local Authority - Root", nullptr, at);
    if (!made) return fail(wrap("make root certificate", made.error()));
    if (auto st = writePair(dir, rootKeyDir, "root", *made); !st) return fail(st.error());
    root = std::move(*made);
    newRoot = true;
  }
  std::optional<Pair> intermediate = newRoot ? std::nullopt : readPair(dir, dir, "intermediate");
  if (!intermediate || !lastsBeyond(intermediate->cert.get(), renewBy) ||
      X509_check_issued(root->cert.get(), intermediate->cert.get()) != X509_V_OK ||
      X509_verify(intermediate->cert.get(), root->key.get()) != 1) {
    ERR_clear_error();
    auto made = makeCA("Tessal Local Authority - Intermediate", &*root, at);
    if (!made) return fail(wrap("make intermediate certificate", made.error()));
    if (auto st = writePair(dir, dir, "intermediate", *made); !st) return fail(st.error());
  }

  LocalAuthority authority;
  for (const char* name : {"root.crt", "root.key", "intermediate.crt", "intermediate.key"}) {
    const bool rootKey = std::string_view(name) == "root.key";
    auto content = readFile((rootKey ? rootKeyDir : dir) / name);
    if (!content) return fail(content.error());
    authority.files.push_back({name, std::move(*content), std::string_view(name).ends_with(".key")});
  }
  authority.id = sha256Hex(authority.files[0].content + authority.files[2].content);
  return authority;
}

}  // namespace tessal::ingress
