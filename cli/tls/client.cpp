// The client's TLS: the context, the sessions kept per server, and the verified handshake.
#include "tls/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <map>
#include <mutex>
#include <set>

#include "core/deadline.h"
#include "core/text.h"
#include "os/os.h"
#include "tls/trust.h"

namespace mw::tls {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using boost::system::error_code;

// TLS sessions to resume, one per server: a burst of connections to one host (a tunnel for
// each forwarded connection, all to the relay) then pays one full handshake, not one each. A
// session is offered only to the host name (or address) and port it was made with, so the
// certificate it stands for was verified for that very name. Guarded: sessions arrive on
// whichever thread reads the connection.
//
// What is kept is a copy that no connection holds, and each connection is offered a copy of
// its own: OpenSSL marks the session a connection holds as not resumable when the connection
// is freed without a close_notify sent, as a tunnel whose far end hung up is, or a kept-alive
// connection the server closed. That rule dates from TLS 1.0 (TLS 1.1 dropped it), and it
// would cost the next connection a full handshake.
class SessionCache {
 public:
  ~SessionCache() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }

  // Offers the session for `key`, if any, on `ssl`, and has the ones that come on `ssl` kept
  // under `key`.
  void attach(SSL* ssl, const std::string& key) {
    std::lock_guard lock(mutex_);
    // The connection refers to the key kept here: one per server, for the whole run, so no
    // connection outlives it, whenever OpenSSL frees what it holds at exit.
    auto& kept = *keys_.insert(key).first;
    SSL_set_ex_data(ssl, keyIndex(), const_cast<std::string*>(&kept));
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (SSL_SESSION* copy = SSL_SESSION_dup(it->second)) {
        SSL_set_session(ssl, copy);
        SSL_SESSION_free(copy);  // the connection holds its own reference
      }
    }
  }

  // Forgets `key`'s session: a handshake that offered it failed.
  void drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      SSL_SESSION_free(it->second);
      sessions_.erase(it);
    }
  }

  // OpenSSL's new-session callback: keeps a copy of `session` under its connection's key
  // (OpenSSL keeps its own reference: the connection holds the session).
  static int keep(SSL* ssl, SSL_SESSION* session) {
    auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, keyIndex()));
    if (!key || !SSL_SESSION_is_resumable(session)) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    SessionCache& cache = instance();
    std::lock_guard lock(cache.mutex_);
    SSL_SESSION*& slot = cache.sessions_[*key];
    if (slot) SSL_SESSION_free(slot);
    slot = copy;
    return 0;
  }

  static SessionCache& instance() {
    static SessionCache cache;
    return cache;
  }

 private:
  static int keyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  std::mutex mutex_;
  std::set<std::string> keys_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

asio::ssl::context& tlsContext() {
  static asio::ssl::context ctx = [] {
    // OpenSSL is set up here, where a command first needs it (so `mw version` never does), to
    // free nothing at exit: the end of the process gives the memory back at once, where its own
    // clean-up walks every table it made (3 % of `mw devices`), and a loop thread still at work
    // as the process ends never meets a library already torn down.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    asio::ssl::context c(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    // No TLS 1.2 renegotiation: nothing but the handshake may wait on the server's answer, so
    // a write never stalls on what the reading side has not taken in yet.
    SSL_CTX_set_options(c.native_handle(), SSL_OP_NO_RENEGOTIATION);
    // OpenSSL's record buffers only while records are being read or written: an idle tunnel
    // holds none.
    SSL_CTX_set_mode(c.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Sessions are kept by SessionCache, by server, not by OpenSSL's own cache.
    SSL_CTX_set_session_cache_mode(c.native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c.native_handle(), &SessionCache::keep);
    trustDefaultPaths(c.native_handle());  // no trusted roots: every server is refused
    os::trustSystemRoots(c.native_handle());
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// TLS client handshake on `tls` for `host`: SNI for names, and the chain and the host name (or
// IP address) verified; a refused certificate says why.
template <class Next>
awaitable<Error> handshake(TlsStream<Next>& tls, const std::string& host,
                           const std::string& authority, Clock::time_point deadline) {
  SSL* ssl = tls.native_handle();
  std::string what = "TLS handshake with " + authority + ": ";
  boost::system::error_code ipError;
  asio::ip::make_address(host, ipError);
  if (ipError) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    // The certificate names the address, never the zone.
    const std::string address = host.substr(0, host.find('%'));
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) != 1) {
      co_return Error(what + "cannot check the certificate for " + quote(address));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  SessionCache::instance().attach(ssl, authority);
  auto& socket = beast::get_lowest_layer(tls);
  Deadline guard(socket.get_executor(), within(deadline, kTlsTimeout), [&] {
    error_code ignored;
    socket.close(ignored);
  });
  const error_code ec = co_await tls.handshake(TlsStream<Next>::Side::kClient);
  if (ec) SessionCache::instance().drop(authority);  // in case the session was what failed
  if (guard.fired()) co_return Error(what + "timed out");
  if (!ec) co_return Error();
  if (auto verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    co_return Error(
        what + "certificate not accepted: " + lowerFirst(X509_verify_cert_error_string(verify)));
  }
  co_return Error(what + describe(ec));
}

}  // namespace

template <class Next>
awaitable<Result<TlsStream<Next>>> overTls(Next below, const std::string& host,
                                           const std::string& authority,
                                           Clock::time_point deadline) {
  TlsStream<Next> tls(std::move(below), tlsContext().native_handle());
  if (auto err = co_await handshake(tls, host, authority, deadline)) co_return err;
  co_return std::move(tls);
}

template awaitable<Result<TlsStream<asio::ip::tcp::socket>>> overTls(asio::ip::tcp::socket,
                                                                     const std::string&,
                                                                     const std::string&,
                                                                     Clock::time_point);
template awaitable<Result<TlsStream<TlsStream<asio::ip::tcp::socket>>>> overTls(
    TlsStream<asio::ip::tcp::socket>, const std::string&, const std::string&, Clock::time_point);

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return lowerFirst(ec.message());
}

}  // namespace mw::tls
