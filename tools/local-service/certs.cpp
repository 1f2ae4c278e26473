/*
 * Provides the certificates of a local TLS service through OpenSSL: a CA that is loaded from disk
 * or created once, and server certificates signed by it. loadOrCreateCa comes first; the PEM texts
 * it returns are what issueServerCert parses again to sign with. Both build certificates through
 * makeCert, and OpenSSL objects stay inside this code, since callers see only PEM strings and
 * paths. Failures come back as Outcome values with a message, often completed from OpenSSL's error
 * queue.
 */
#include "certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace mwl {

namespace {

// The free function is part of the type, so the pointers below carry no extra state. It must
// return void, which is why Bio uses BIO_free_all: BIO_free returns an int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Appends the oldest queued OpenSSL error, if there is one, then empties the queue so that a later
// failure does not report a stale cause.
std::string sslError(std::string what) {
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    what += ": ";
    what += buf;
  }
  ERR_clear_error();
  return what;
}

// Runs write against a memory BIO and returns the collected text, or an empty string when write
// fails. As write is a plain function pointer, the lambdas passed in cannot capture, so the object
// travels as obj.
std::string pem(bool (*write)(BIO*, void*), void* obj) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!write(bio.get(), obj)) return {};
  char* data = nullptr;
  // data points into memory the BIO owns, so it is copied into the string before bio is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* c) {
  return pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)) == 1; }, c);
}

std::string keyPem(EVP_PKEY* k) {
  return pem(
      [](BIO* b, void* o) {
        // Without a cipher the key is written unencrypted, so a file holding this text needs a
        // restrictive mode.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
      },
      k);
}

// The BIO reads text in place without copying it. The result is null when no certificate can be
// parsed, with the reason left in the error queue for sslError.
Cert readCert(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key readKey(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to look: "hash" is computed from the key of cert, while
  // "keyid" is taken from issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores its own copy, so ext is freed whether or not this succeeds; -1 appends it
  // after the existing extensions.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by issuerKey (self-signed when issuer is null).
Outcome<Cert> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                       long days, const std::vector<std::pair<int, std::string>>& exts) {
  Cert cert(X509_new());
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), X509_VERSION_3);
  // Validity starts an hour in the past, so a peer whose clock is slightly behind does not see a
  // certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The public key has to be set before the extensions are added, because the subject key
  // identifier is a hash of it.
  X509_set_pubkey(cert.get(), key);
  X509* issuerCert = issuer ? issuer : cert.get();
  for (auto& [nid, value] : exts)
    if (!addExt(cert.get(), issuerCert, nid, value))
      return Outcome<Cert>::failure(sslError("certificate extension " + value));
  // Signing comes last, as the signature covers every field and extension set above. Without an
  // issuerKey the certificate is signed with its own key.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
    return Outcome<Cert>::failure(sslError("signing the certificate"));
  return cert;
}

Outcome<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Outcome<std::string>::failure("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates `path` with `mode` from the start (never through an existing file or link) and
// writes `data` to it.
std::optional<std::string> writeFile(const std::string& path, const std::string& data,
                                     mode_t mode) {
  // The umask can take bits away from mode but never add any, so a file created with 0600 is never
  // open to others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is repeated from the same position; a short write only
    // advances done, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return "cannot write " + path + ": " + std::strerror(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

Outcome<Ca> loadOrCreateCa(const std::string& stateDir, const std::string& certFile,
                           const std::string& keyFile) {
  // certFile alone decides the mode. Given files must exist and are never created, while the pair
  // in stateDir is made on first use and loaded afterwards.
  bool given = !certFile.empty();
  std::string certPath = given ? certFile : stateDir + "/ca.pem";
  std::string keyPath = given ? keyFile : stateDir + "/ca-key.pem";
  if (given || std::filesystem::exists(certPath)) {
    auto c = readFile(certPath);
    auto k = readFile(keyPath);
    if (!c) return Outcome<Ca>::failure(c.error());
    if (!k) return Outcome<Ca>::failure(k.error());
    Cert cert = readCert(*c);
    Key key = readKey(*k);
    if (!cert) return Outcome<Ca>::failure(sslError(certPath + ": not a PEM certificate"));
    if (!key) return Outcome<Ca>::failure(sslError(keyPath + ": not a PEM private key"));
    // Catches a mixed-up pair here, rather than later as server certificates that no client can
    // verify.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
      return Outcome<Ca>::failure(keyPath + " is not the key of " + certPath);
    // Returns the file contents unchanged, and an absolute path that stays right if the working
    // directory changes.
    return Ca{{*c, *k}, std::filesystem::absolute(certPath).string()};
  }

  Key key(EVP_EC_gen("P-256"));
  if (!key) return Outcome<Ca>::failure(sslError("generating the CA key"));
  // With no issuer and no issuer key, makeCert produces a self-signed certificate, here valid for
  // 3650 days.
  auto cert = makeCert(key.get(), "marrowick-local test CA", nullptr, nullptr, 3650,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return Outcome<Ca>::failure(cert.error());
  KeyPair pair{certPem(cert->get()), keyPem(key.get())};
  // The key is written before the certificate, so ca.pem, whose existence makes the next run load
  // the pair, does not appear without its key.
  if (auto why = writeFile(keyPath, pair.keyPem, 0600)) return Outcome<Ca>::failure(*why);
  if (auto why = writeFile(certPath, pair.certPem, 0644)) return Outcome<Ca>::failure(*why);
  return Ca{pair, std::filesystem::absolute(certPath).string()};
}

// Makes a new key and a 30-day certificate on each call and writes nothing to disk. At least one
// IP address or DNS name is required, as the common name is the first DNS name or else the first
// address.
Outcome<KeyPair> issueServerCert(const KeyPair& ca, const std::vector<std::string>& ips,
                                 const std::vector<std::string>& dnsNames) {
  Cert caCert = readCert(ca.certPem);
  Key caKey = readKey(ca.keyPem);
  Key key(EVP_EC_gen("P-256"));
  if (!caCert || !caKey || !key) return Outcome<KeyPair>::failure(sslError("server key"));
  std::string san;
  for (auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  std::string cn = dnsNames.empty() ? ips.front() : dnsNames.front();
  // "keyid:always" makes this fail if the CA certificate has no subject key identifier, which
  // matters for a CA supplied by the user.
  auto cert = makeCert(key.get(), cn, caCert.get(), caKey.get(), 30,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, san},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return Outcome<KeyPair>::failure(cert.error());
  return KeyPair{certPem(cert->get()), keyPem(key.get())};
}

}  // namespace mwl
