#include "tls/trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace mw::tls {
namespace {

// The default file, to be read into the store the first time a lookup reaches it.
struct LazyFile {
  std::string path;
  std::once_flag once;
};

int lazyFileBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                      X509_OBJECT* ret) {
  auto* file = static_cast<LazyFile*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (file == nullptr || store == nullptr || type != X509_LU_X509) return 0;
  std::call_once(file->once, [&] {
    // A missing or unreadable file simply trusts nothing more, as with OpenSSL's defaults.
    X509_load_cert_crl_file(lookup, file->path.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  // What the file added is in the store now; hand back the certificate asked for, as OpenSSL's
  // own lookups do: the store keeps the reference, the caller takes its own.
  X509_STORE_lock(store);
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* cert = found ? X509_OBJECT_get0_X509(found) : nullptr;
  const bool ok = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (ok) X509_free(cert);  // set1 took a reference the store already holds
  return ok ? 1 : 0;
}

X509_LOOKUP_METHOD* lazyFileMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("mw default file, read when needed");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, lazyFileBySubject);
    return m;
  }();
  return method;
}

// Where systems keep the bundle of every trusted root. OpenSSL's default file is where the
// OpenSSL that mw was built with keeps it; an mw that carries its own OpenSSL (the portable
// archive's) runs on systems whose OpenSSL keeps it elsewhere.
constexpr std::array kBundles{
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL and its rebuilds
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the same, where the above is absent
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, the BSDs, macOS
};

bool isFile(const char* path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// OpenSSL's default file when it is there, else the first bundle of those above that is.
std::string defaultBundle() {
  const char* own = X509_get_default_cert_file();
  if (isFile(own)) return own;
  for (const char* path : kBundles) {
    if (isFile(path)) return path;
  }
  return own;
}

const char* envOr(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

}  // namespace

void trustDefaultPaths(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  if (fileEnv != nullptr) {
    if (X509_LOOKUP* files = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(files, fileEnv, X509_FILETYPE_PEM);
    }
  }
  if (X509_LOOKUP* dirs = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dirs, envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
                        X509_FILETYPE_PEM);
  }
  if (fileEnv == nullptr && lazyFileMethod() != nullptr) {
    // Lives as long as the store, which lives as long as the process.
    static LazyFile file{defaultBundle(), {}};
    if (X509_LOOKUP* lazy = X509_STORE_add_lookup(store, lazyFileMethod())) {
      X509_LOOKUP_set_method_data(lazy, &file);
    }
  }
  ERR_clear_error();
}

}  // namespace mw::tls
