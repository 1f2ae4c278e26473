// The trusted roots that OpenSSL's defaults name, loaded as verification needs them.
#pragma once

struct ssl_ctx_st;

namespace mw::tls {

// Trusts what OpenSSL's default verify paths name: the certificates in the file SSL_CERT_FILE
// (or OpenSSL's default file, or where it is absent the first bundle found of those that
// Linux distributions, the BSDs and macOS keep) and in the hashed directories SSL_CERT_DIR (or
// OpenSSL's default directory). The directory is searched first, reading only the certificate a
// chain needs; the file, which on most systems holds every root (about 150, 200 KB of PEM), is
// read, whole and once, only when a chain needs a certificate the directory does not have. When
// SSL_CERT_FILE is set, the file is read at once, as OpenSSL does, since it is the roots asked for.
void trustDefaultPaths(ssl_ctx_st* ctx);

}  // namespace mw::tls
