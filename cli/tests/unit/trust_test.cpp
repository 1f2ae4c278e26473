/*
 * Takes one root from OpenSSL's default bundle and checks whether a client context set up by
 * trustDefaultPaths accepts it. The environment names the certificate file and directory, so the
 * test changes both variables through scoped objects and builds a new context for each check. The
 * same root must pass with the file variable unset and fail once that variable names an empty
 * file.
 */
#include "tls/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied before the change below, since setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left as an empty string.
  ~EnvVar() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Whether `cert` verifies against the roots trustDefaultPaths gives a new context.
bool trusted(X509* cert, std::string* why) {
  std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_client_method()));
  mw::tls::trustDefaultPaths(ctx.get());
  std::unique_ptr<X509_STORE_CTX, Free> check(X509_STORE_CTX_new());
  // The store still belongs to ctx, which is declared first and so is freed after check.
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), cert, nullptr);
  // An expired root in the bundle still counts, as only trust is under test.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(check.get()), X509_V_FLAG_NO_CHECK_TIME);
  // Errors can return a negative value, which a plain truth test would take for success.
  const bool ok = X509_verify_cert(check.get()) == 1;
  *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
  return ok;
}

TEST(Trust, DefaultFileIsReadWhenTheDirectoryLacksTheRoot) {
  // A root from OpenSSL's default file, checked with a directory that does not hold it.
  const char* bundle = X509_get_default_cert_file();
  std::FILE* f = std::fopen(bundle, "r");
  if (f == nullptr) GTEST_SKIP() << "no " << bundle;
  std::unique_ptr<X509, Free> root(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!root) GTEST_SKIP() << "no certificate in " << bundle;

  char dir[] = "/tmp/mw-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty.pem";
  std::fclose(std::fopen(empty.c_str(), "w"));
  EnvVar certDir(X509_get_default_cert_dir_env(), dir);
  std::string why;
  {
    EnvVar certFile(X509_get_default_cert_file_env(), nullptr);
    EXPECT_TRUE(trusted(root.get(), &why)) << why;
  }
  {
    // SSL_CERT_FILE names the roots instead of the default file.
    EnvVar certFile(X509_get_default_cert_file_env(), empty.c_str());
    EXPECT_FALSE(trusted(root.get(), &why));
  }
  ::unlink(empty.c_str());
  ::rmdir(dir);
}

}  // namespace
