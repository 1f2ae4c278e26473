// A TLS server end for tests: Asio's own TLS stream (OpenSSL through a BIO pair) with a fresh
// self-signed certificate, so that our TLS stream meets an implementation other than its own.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include <boost/asio/ssl/context.hpp>

namespace mw::test {

// A TLS 1.3 server context with a fresh self-signed P-256 certificate.
inline std::unique_ptr<boost::asio::ssl::context> serverContext() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace mw::test
