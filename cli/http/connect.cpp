// Connecting to an origin: TCP, the proxy's CONNECT tunnel, and verified TLS with sessions
// resumed per server.
#include "http/connect.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <mutex>
#include <set>

#include "core/deadline.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/pool.h"
#include "os/os.h"
#include "tls/trust.h"

namespace mw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// TLS sessions to resume, one per server: a burst of connections to one host (a tunnel for
// each forwarded connection, all to the relay) then pays one full handshake, not one each. A
// session is offered only to the host name (or address) and port it was made with, so the
// certificate it stands for was verified for that very name. Guarded: sessions arrive on
// whichever thread reads the connection.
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
    if (auto it = sessions_.find(key); it != sessions_.end()) SSL_set_session(ssl, it->second);
  }

  // Forgets `key`'s session: a handshake that offered it failed.
  void drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      SSL_SESSION_free(it->second);
      sessions_.erase(it);
    }
  }

  // OpenSSL's new-session callback: keeps `session` (taking its reference) under its
  // connection's key.
  static int keep(SSL* ssl, SSL_SESSION* session) {
    auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, keyIndex()));
    if (!key || !SSL_SESSION_is_resumable(session)) return 0;
    SessionCache& cache = instance();
    std::lock_guard lock(cache.mutex_);
    SSL_SESSION*& slot = cache.sessions_[*key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
    return 1;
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
    tls::trustDefaultPaths(c.native_handle());  // no trusted roots: every server is refused
    os::trustSystemRoots(c.native_handle());
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

std::string endpointText(const asio::ip::tcp::endpoint& e) {
  auto addr = e.address().to_string();
  if (e.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(e.port());
}

awaitable<Result<Stream::Tcp>> connectTcp(const Url& url, Clock::time_point deadline) {
  deadline = within(deadline, kConnectTimeout);
  asio::ip::tcp::resolver resolver(ioContext());
  asio::ip::tcp::resolver::results_type endpoints;
  {
    Deadline guard(resolver.get_executor(), deadline, [&] { resolver.cancel(); });
    auto [ec, results] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), kNoThrow);
    if (guard.fired()) co_return Error("lookup " + url.host + ": timed out");
    if (ec) co_return Error("lookup " + url.host + ": " + describe(ec));
    endpoints = std::move(results);
  }
  Stream::Tcp socket(ioContext());
  Deadline guard(socket.get_executor(), deadline, [&] { closeQuietly(socket); });
  std::string failure = "connect " + url.authority() + ": no address";
  for (const auto& entry : endpoints) {
    closeQuietly(socket);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), kNoThrow);
    if (guard.fired()) co_return Error("connect " + endpointText(entry.endpoint()) + ": timed out");
    if (!ec) {
      error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      // A connection kept for reuse must not stay open in ssh, which mw ssh starts.
      os::keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
      co_return std::move(socket);
    }
    failure = "connect " + endpointText(entry.endpoint()) + ": " + describe(ec);
  }
  co_return Error(failure);
}

// TLS client handshake on `tls` for `host`: SNI for names, and the chain and the host name (or
// IP address) verified; a refused certificate says why.
template <class Next>
awaitable<Error> handshake(tls::TlsStream<Next>& tls, const Url& url, Clock::time_point deadline) {
  SSL* ssl = tls.native_handle();
  std::string what = "TLS handshake with " + url.authority() + ": ";
  boost::system::error_code ipError;
  asio::ip::make_address(url.host, ipError);
  if (ipError) {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  } else {
    // The certificate names the address, never the zone.
    const std::string address = url.host.substr(0, url.host.find('%'));
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) != 1) {
      co_return Error(what + "cannot check the certificate for " + quote(address));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  const std::string server = url.authority();
  SessionCache::instance().attach(ssl, server);
  auto& socket = beast::get_lowest_layer(tls);
  Deadline guard(socket.get_executor(), within(deadline, kTlsTimeout),
                 [&] { closeQuietly(socket); });
  const error_code ec = co_await tls.handshake(tls::TlsStream<Next>::Side::kClient);
  if (ec) SessionCache::instance().drop(server);  // in case the session was what failed
  if (guard.fired()) co_return Error(what + "timed out");
  if (!ec) co_return Error();
  if (auto verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    co_return Error(
        what + "certificate not accepted: " + lowerFirst(X509_verify_cert_error_string(verify)));
  }
  co_return Error(what + describe(ec));
}

// Asks the proxy on `s` for a tunnel to `target`.
template <class S>
awaitable<Error> proxyConnect(S& s, const Proxy& proxy, const Url& target,
                              Clock::time_point deadline) {
  bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, target.wireAuthority(), 11);
  req.set(bhttp::field::host, target.wireAuthority());
  if (!proxy.credentials.empty()) {
    req.set(bhttp::field::proxy_authorization, basicAuthorization(proxy.credentials));
  }
  auto& socket = beast::get_lowest_layer(s);
  Deadline guard(socket.get_executor(), within(deadline, kConnectTimeout),
                 [&] { closeQuietly(socket); });
  std::string what = "CONNECT " + target.authority() + ": ";
  if (auto [ec, n] = co_await bhttp::async_write(s, req, kNoThrow); ec) {
    co_return Error(what + (guard.fired() ? "timed out" : describe(ec)));
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a CONNECT answer's head is all there is
  if (auto [ec, n] = co_await bhttp::async_read_header(s, buffer, parser, kNoThrow); ec) {
    co_return Error(what + (guard.fired() ? "timed out" : describe(ec)));
  }
  auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    std::string status = std::to_string(res.result_int());
    if (!res.reason().empty()) status += " " + std::string(res.reason());
    co_return Error(what + status);
  }
  if (buffer.size() != 0) co_return Error(what + "the proxy sent data before the tunnel opened");
  co_return Error();
}

// Where a test's connections come from instead of the network; empty for the network.
std::function<Result<Stream>(const Url&)>& opener() {
  static std::function<Result<Stream>(const Url&)> f;
  return f;
}

}  // namespace

// A stream to `url`'s origin. Through `proxy` either as a CONNECT tunnel (`tunnel`) or, for
// plain http, as a connection to the proxy itself that takes absolute-form requests.
awaitable<Result<Stream>> connectVia(const Url& url, const std::optional<Proxy>& proxy, bool tunnel,
                                     Clock::time_point deadline) {
  if (opener()) co_return opener()(url);
  if (!proxy) {
    auto tcp = co_await connectTcp(url, deadline);
    if (!tcp) co_return tcp.error();
    if (!url.secure()) co_return Stream(std::move(*tcp));
    Stream::Tls tls(std::move(*tcp), tlsContext().native_handle());
    if (auto err = co_await handshake(tls, url, deadline)) co_return err;
    co_return Stream(std::move(tls));
  }
  auto viaProxy = [&](const Error& err) {
    return Error("proxy " + proxy->name + ": " + err.message());
  };
  auto tcp = co_await connectTcp(proxy->url, deadline);
  if (!tcp) co_return viaProxy(tcp.error());
  if (!proxy->url.secure()) {
    if (!tunnel) co_return Stream(std::move(*tcp));
    if (auto err = co_await proxyConnect(*tcp, *proxy, url, deadline)) co_return viaProxy(err);
    if (!url.secure()) co_return Stream(std::move(*tcp));
    Stream::Tls tls(std::move(*tcp), tlsContext().native_handle());
    if (auto err = co_await handshake(tls, url, deadline)) co_return err;
    co_return Stream(std::move(tls));
  }
  Stream::Tls toProxy(std::move(*tcp), tlsContext().native_handle());
  if (auto err = co_await handshake(toProxy, proxy->url, deadline)) co_return viaProxy(err);
  if (!tunnel) co_return Stream(std::move(toProxy));
  if (auto err = co_await proxyConnect(toProxy, *proxy, url, deadline)) co_return viaProxy(err);
  if (!url.secure()) co_return Stream(std::move(toProxy));
  Stream::TlsInTls tls(std::move(toProxy), tlsContext().native_handle());
  if (auto err = co_await handshake(tls, url, deadline)) co_return err;
  co_return Stream(std::move(tls));
}

void openConnectionsWith(std::function<Result<Stream>(const Url&)> f) {
  opener() = std::move(f);
  pool().clear();
}

}  // namespace mw::http
