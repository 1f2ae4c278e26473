// The HTTP client's connections and requests: TCP, proxies, TLS, the keep-alive pool,
// redirects and the limits of one request.
#include "platform/http.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/loop.h"
#include "platform/os.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "platform/wait_queue.h"

namespace mw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 9;
// Connections to one origin and route that a loop keeps open at once, in use or idle. A
// burst of requests (a ticket for each of thousands of forwarded connections) then waits its
// turn on a few connections instead of opening one each.
constexpr std::size_t kMaxPerOrigin = 32;

// A failure's cause as the messages show it.
std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return lowerFirst(ec.message());
}

// Runs `abort` if `deadline` passes while the guard lives. Operations that the abort cuts
// short (by closing their socket) then fail, and fired() tells a timeout from other failures.
class Guard {
 public:
  Guard(Clock::time_point deadline, std::function<void()> abort)
      : state_(std::make_shared<State>()), timer_(ioContext()) {
    state_->abort = std::move(abort);
    timer_.expires_at(deadline);
    timer_.async_wait([s = state_](error_code ec) {
      if (ec || !s->abort) return;
      s->fired = true;
      s->abort();
    });
  }
  ~Guard() {
    state_->abort = nullptr;  // the frame it refers to is going away
    timer_.cancel();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    std::function<void()> abort;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

Clock::time_point within(Clock::time_point deadline, Clock::duration limit) {
  return std::min(deadline, Clock::now() + limit);
}

void closeQuietly(Stream::Tcp& socket) {
  error_code ignored;
  socket.close(ignored);
}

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
    trustDefaultPaths(c.native_handle());  // no trusted roots: every server is refused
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
    Guard guard(deadline, [&] { resolver.cancel(); });
    auto [ec, results] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), kNoThrow);
    if (guard.fired()) co_return Error("lookup " + url.host + ": timed out");
    if (ec) co_return Error("lookup " + url.host + ": " + describe(ec));
    endpoints = std::move(results);
  }
  Stream::Tcp socket(ioContext());
  Guard guard(deadline, [&] { closeQuietly(socket); });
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
awaitable<Error> handshake(TlsStream<Next>& tls, const Url& url, Clock::time_point deadline) {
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
  Guard guard(within(deadline, kTlsTimeout), [&] { closeQuietly(socket); });
  const error_code ec = co_await tls.handshake(TlsStream<Next>::Side::kClient);
  if (ec) SessionCache::instance().drop(server);  // in case the session was what failed
  if (guard.fired()) co_return Error(what + "timed out");
  if (!ec) co_return Error();
  if (auto verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    co_return Error(
        what + "certificate not accepted: " + lowerFirst(X509_verify_cert_error_string(verify)));
  }
  co_return Error(what + describe(ec));
}

// The Proxy-Authorization value for "user:password".
std::string basicAuthorization(std::string_view credentials) {
  std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
  encoded.resize(
      beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
  return "Basic " + encoded;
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
  Guard guard(within(deadline, kConnectTimeout), [&] { closeQuietly(socket); });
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

// A stream to `url`'s origin. Through `proxy` either as a CONNECT tunnel (`tunnel`) or, for
// plain http, as a connection to the proxy itself that takes absolute-form requests.
awaitable<Result<Stream>> open(const Url& url, const std::optional<Proxy>& proxy, bool tunnel,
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

// Keep-alive connections by origin and route, one pool for each loop, which owns it: every
// user is a coroutine on that loop's one thread, so nothing here needs a lock. It counts the
// connections of each route, idle or in use, and holds requests beyond kMaxPerOrigin back
// until one is put back or closes. An idle connection is closed when its idle time runs out,
// and as soon as the server closes it or sends anything (between answers it has nothing to
// say), so that none stays open, or half closed, until a next request that may never come.
// Those waits count as the loop's work, which ends anyway: runSync returns once its own task
// is done, and a LoopSet stops its loops.
class Pool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Pool(asio::io_context& owner) : service(owner), loop_(owner) {}

  // An idle connection that still looks usable, if there is one.
  std::optional<Stream> take(const std::string& route) {
    auto it = idle_.find(route);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    while (!list.empty()) {
      Idle& entry = list.back();
      const bool usable = Clock::now() < entry.expiry.expiry() && quiet(entry.stream);
      entry.expiry.cancel();
      error_code ignored;
      entry.stream.tcp().cancel(ignored);
      std::optional<Stream> stream;
      if (usable) {
        stream.emplace(std::move(entry.stream));
      } else {
        entry.stream.closeUnused();
      }
      list.pop_back();
      if (stream) return stream;
      release(route);
    }
    return std::nullopt;
  }

  // Closes every idle connection (a test's server is going away); their places come free.
  void clear() {
    for (auto& [route, list] : idle_) open_[route] -= list.size();
    idle_.clear();
  }

  // Counts a new connection of `route`; false when it has as many as it may.
  bool reserve(const std::string& route) {
    auto& count = open_[route];
    if (count >= kMaxPerOrigin) return false;
    ++count;
    return true;
  }

  // A connection of `route` that was taken or reserved has closed.
  void release(const std::string& route) {
    --open_[route];
    wakeOne(route);
  }

  // Keeps a connection of `route` that was taken or reserved for the next request, for up to
  // `idleFor`.
  void put(const std::string& route, Stream stream, Clock::duration idleFor) {
    const std::uint64_t serial = ++lastSerial_;
    auto& entry =
        idle_[route].emplace_back(std::move(stream), asio::steady_timer(loop_, idleFor), serial);
    entry.expiry.async_wait([this, route, serial](error_code ec) {
      if (auto at = find(route, serial); at && !ec) drop(route, *at);
    });
    watch(route, entry);
    wakeOne(route);
  }

  // Waits until a connection of `route` is put back or closes; false when `deadline` came
  // first.
  awaitable<bool> waitFor(const std::string& route, Clock::time_point deadline) {
    co_return co_await waiting_[route].wait(deadline);
  }

 private:
  struct Idle {
    Idle(Stream s, asio::steady_timer t, std::uint64_t n)
        : stream(std::move(s)), expiry(std::move(t)), serial(n) {}
    Stream stream;
    asio::steady_timer expiry;
    std::uint64_t serial;  // its own, so that a wait that ends late finds it gone
  };
  void wakeOne(const std::string& route) {
    auto it = waiting_.find(route);
    if (it != waiting_.end()) it->second.wakeOne();
  }

  // Where idle connection `serial` of `route` is kept; nullopt once it was taken or closed.
  std::optional<std::list<Idle>::iterator> find(const std::string& route, std::uint64_t serial) {
    auto it = idle_.find(route);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    auto entry =
        std::find_if(list.begin(), list.end(), [&](const Idle& e) { return e.serial == serial; });
    if (entry == list.end()) return std::nullopt;
    return entry;
  }

  // Closes idle connection `entry` of `route`, which ends its waits; its place comes free.
  void drop(const std::string& route, std::list<Idle>::iterator entry) {
    entry->stream.closeUnused();
    idle_[route].erase(entry);
    release(route);
  }

  // Waits until the server sends anything on idle connection `entry` of `route`, or closes it,
  // and closes it then. A wake-up that finds nothing to read waits again: the loop may report
  // bytes that a read took before the wait began.
  void watch(const std::string& route, Idle& entry) {
    auto woken = [this, route, serial = entry.serial](error_code ec) {
      auto at = find(route, serial);
      if (!at || ec == asio::error::operation_aborted) return;
      if (!ec && quiet((*at)->stream)) return watch(route, **at);
      drop(route, *at);
    };
    entry.stream.tcp().async_wait(Stream::Tcp::wait_read, std::move(woken));
  }

  // An idle connection has nothing to say; a closed one reads as end of file, and one with
  // stray bytes (a TLS close alert, say) is no use either.
  static bool quiet(Stream& stream) {
    auto& socket = stream.tcp();
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    char byte;
    socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    bool idle = ec == asio::error::would_block && stream.buffered() == 0;
    socket.non_blocking(false, ec);
    return idle;
  }

  // The loop is going away: its connections go first.
  void shutdown() override { idle_.clear(); }

  asio::io_context& loop_;
  std::map<std::string, std::list<Idle>> idle_;
  std::map<std::string, std::size_t> open_;
  std::map<std::string, WaitQueue> waiting_;
  std::uint64_t lastSerial_ = 0;
};

// A connection's place among its route's in a pool, given back when the connection closes:
// unless it went back into the pool, when the place goes with it.
class Place {
 public:
  Place(Pool& pool, const std::string& route) : pool_(pool), route_(route) {}
  ~Place() {
    if (!kept_) pool_.release(route_);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  void keep(Stream stream, Clock::duration idleFor) {
    pool_.put(route_, std::move(stream), idleFor);
    kept_ = true;
  }

 private:
  Pool& pool_;
  const std::string& route_;
  bool kept_ = false;
};

// The calling thread's loop's pool.
Pool& pool() { return asio::use_service<Pool>(ioContext()); }

bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool isSafeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Methods that a client may send again by itself after a failure (RFC 9110, 9.2.2).
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

struct Exchange {
  std::string_view method;
  const std::string& urlText;
  const Url& url;
  const std::vector<Header>& headers;
  const std::optional<std::string>& body;
  Clock::time_point deadline;
  std::size_t maxBody;
  const std::function<void(std::string_view)>& takeBody;
};

// Reads the rest of the body after the head, up to `maxBody` bytes. True when the message was
// read to its end.
awaitable<bool> readBody(Stream& stream, beast::flat_buffer& buffer,
                         bhttp::response_parser<bhttp::buffer_body>& parser, std::string& body,
                         std::size_t maxBody) {
  if (auto length = parser.content_length(); length && !parser.is_done()) {
    // A body of known length is read straight from the stream into place: through the parser
    // the same bytes take many more trips round the event loop.
    std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody));
    body.resize(limit);
    std::size_t n = asio::buffer_copy(asio::buffer(body), buffer.data());
    buffer.consume(n);
    while (n < limit) {
      auto [ec, got] = co_await stream.readSome(asio::buffer(body.data() + n, limit - n));
      n += got;
      if (ec) break;
    }
    body.resize(n);
    co_return n == *length;
  }
  constexpr std::size_t kChunk = 64 << 10;
  while (!parser.is_done()) {
    std::size_t want = std::min(kChunk, maxBody - body.size());
    if (want == 0) co_return false;
    std::size_t old = body.size();
    body.resize(old + want);
    parser.get().body().data = body.data() + old;
    parser.get().body().size = want;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    body.resize(old + want - parser.get().body().size);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  co_return true;
}

// Reads the rest of the body like readBody(), handing it to `take` a piece at a time as it
// arrives.
awaitable<bool> streamBody(Stream& stream, beast::flat_buffer& buffer,
                           bhttp::response_parser<bhttp::buffer_body>& parser,
                           const std::function<void(std::string_view)>& take, std::size_t maxBody) {
  constexpr std::size_t kPiece = 64 << 10;
  auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  std::size_t total = 0;
  if (auto length = parser.content_length(); length && !parser.is_done()) {
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody));
    total = std::min(buffer.size(), limit);
    if (total > 0) take({static_cast<const char*>(buffer.data().data()), total});
    buffer.consume(total);
    while (total < limit) {
      auto [ec, got] =
          co_await stream.readSome(asio::buffer(piece.get(), std::min(kPiece, limit - total)));
      if (got > 0) take({piece.get(), got});
      total += got;
      if (ec) break;
    }
    co_return total == *length;
  }
  while (!parser.is_done()) {
    const std::size_t want = std::min(kPiece, maxBody - total);
    if (want == 0) co_return false;
    parser.get().body().data = piece.get();
    parser.get().body().size = want;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    const std::size_t got = want - parser.get().body().size;
    if (got > 0) take({piece.get(), got});
    total += got;
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  co_return true;
}

struct Answer {
  Response response;
  std::string location;  // the Location header, for redirects
};

// One request and its answer on one connection, from the pool when one is idle.
awaitable<Result<Answer>> exchange(const Exchange& x) {
  auto fail = [&](std::string_view cause) {
    return Error(requestFailure(x.method, x.urlText, cause));
  };
  auto proxy = proxyFor(x.url);
  if (!proxy) co_return fail(proxy.error().message());
  bool absoluteForm = *proxy && !x.url.secure();
  std::string key = x.url.scheme + "://" + x.url.authority();
  if (*proxy)
    key += " via " + (*proxy)->name + ((*proxy)->credentials.empty() ? "" : " with credentials");

  bhttp::request<bhttp::string_body> req;
  req.method_string(x.method);
  req.target(absoluteForm ? x.url.scheme + "://" + x.url.hostHeader() + x.url.target
                          : x.url.target);
  req.version(11);
  req.set(bhttp::field::host, x.url.hostHeader());
  req.set(bhttp::field::user_agent, "mw");
  for (const auto& h : x.headers) req.set(h.name, h.value);
  if (absoluteForm && !(*proxy)->credentials.empty()) {
    req.set(bhttp::field::proxy_authorization, basicAuthorization((*proxy)->credentials));
  }
  if (x.body) {
    req.body() = *x.body;
    req.content_length(x.body->size());
  }

  Pool& connections = pool();  // this loop's, for the whole exchange
  for (;;) {
    auto pooled = connections.take(key);
    bool reused = pooled.has_value();
    if (!pooled && !connections.reserve(key)) {
      if (!co_await connections.waitFor(key, x.deadline)) {
        co_return fail("timed out waiting for a connection");
      }
      continue;
    }
    Place place(connections, key);
    if (!pooled) {
      auto opened = co_await open(x.url, *proxy, !absoluteForm, x.deadline);
      if (!opened) co_return fail(opened.error().message());
      pooled.emplace(std::move(*opened));
    }
    Stream& stream = *pooled;
    Guard guard(x.deadline, [&] { stream.close(); });
    auto timedOut = [&] { return fail("timed out waiting for the response"); };

    auto [writeError, written] = co_await bhttp::async_write(stream, req, kNoThrow);
    beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    error_code readError;
    // Interim 1xx answers come before the real one; 101 is final.
    for (int interim = 0; !writeError && interim < 8; ++interim) {
      parser.emplace();
      parser->body_limit(boost::none);
      parser->header_limit(64 << 10);
      if (x.method == "HEAD") parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, kNoThrow);
      readError = ec;
      int status = parser->get().result_int();
      if (ec || status < 100 || status >= 200 || status == 101) break;
    }
    if (writeError || readError) {
      stream.close();
      if (guard.fired()) co_return timedOut();
      // A kept-alive connection that the server closed meanwhile: try the next one. Each try
      // uses up an idle connection, so this ends on a fresh one at the latest. A request that
      // is not idempotent may have been acted on unless it never reached the server: it is sent
      // again only when its first write failed, or when the connection was reset before a byte
      // of an answer came: the server had closed it as the request arrived (its idle time
      // ran out as the request crossed on the way), and the system reset it because the
      // request lay unread. A server that read the request and then closed sent a FIN.
      const bool unread =
          readError == asio::error::connection_reset || writeError == asio::error::connection_reset;
      if (reused && buffer.size() == 0 &&
          (isIdempotent(x.method) || (writeError && written == 0) || unread)) {
        continue;
      }
      co_return fail(writeError ? "sending the request: " + describe(writeError)
                                : "reading the response: " + describe(readError));
    }

    Answer answer;
    Response& response = answer.response;
    response.status = parser->get().result_int();
    response.reason = parser->get().reason();
    answer.location = parser->get()[bhttp::field::location];
    bool complete = x.takeBody && response.status < 300
                        ? co_await streamBody(stream, buffer, *parser, x.takeBody, x.maxBody)
                        : co_await readBody(stream, buffer, *parser, response.body, x.maxBody);
    const auto idleFor = idleLimit(parser->get()[bhttp::field::keep_alive]);
    const bool whole = complete && buffer.size() == 0 && !guard.fired() && stream.isOpen();
    if (whole && parser->keep_alive() && idleFor > Clock::duration::zero()) {
      place.keep(std::move(stream), idleFor);
    } else if (whole) {
      stream.closeUnused();  // the server closes it, or would too soon to reuse it
    } else {
      stream.close();
    }
    co_return answer;
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against the URL that answered with it.
Result<std::string> resolveLocation(const std::string& base, std::string_view location) {
  const std::string escaped = escapeNonAscii(location);
  auto ref = boost::urls::parse_uri_reference(escaped);
  if (!ref) return Error(urlFault(escaped, escaped.find("://") != std::string::npos));
  boost::urls::url resolved;
  const std::string escapedBase = escapeNonAscii(base);
  auto parsedBase = boost::urls::parse_uri(escapedBase);
  if (!parsedBase) return Error("invalid URL: " + parsedBase.error().message());
  if (auto r = boost::urls::resolve(*parsedBase, *ref, resolved); !r) {
    return Error("invalid URL: " + r.error().message());
  }
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

awaitable<Result<Response>> sendChecked(Request request, Limits limits) {
  auto deadline = Clock::now() + limits.timeout;
  if (!isToken(request.method)) co_return Error("invalid method " + quote(request.method));
  for (const auto& h : request.headers) {
    // A value that could end the header line would let it smuggle in more of the request.
    if (!isToken(h.name) || !isSafeValue(h.value)) {
      co_return Error(requestFailure(request.method, request.url, "invalid header " + h.name));
    }
  }
  auto first = parseUrl(request.url);
  if (!first) co_return Error(requestFailure(request.method, request.url, first.error().message()));
  Url current = *first;
  std::string currentText = request.url, method = request.method;
  std::optional<std::string> body = request.body;
  bool withAuthorization = true;
  for (int redirects = 0;; ++redirects) {
    std::vector<Header> headers;
    for (const auto& h : request.headers) {
      if (withAuthorization || !beast::iequals(h.name, "Authorization")) headers.push_back(h);
    }
    // Named, not a temporary in the co_await: g++ 12 mishandles those.
    Exchange x{method, currentText, current,        headers,
               body,   deadline,    limits.maxBody, request.takeBody};
    auto answer = co_await exchange(x);
    if (!answer) co_return answer.error();
    int status = answer->response.status;
    if (!isRedirect(status) || answer->location.empty()) co_return std::move(answer->response);
    if (redirects == kMaxRedirects) {
      co_return Error(
          requestFailure(method, currentText,
                         "stopped after " + std::to_string(kMaxRedirects + 1) + " redirects"));
    }
    auto nextText = resolveLocation(currentText, answer->location);
    auto next = nextText ? parseUrl(*nextText) : Result<Url>(nextText.error());
    if (next && next->scheme != "http" && next->scheme != "https") {
      next = Error("unsupported URL scheme " + quote(next->scheme));
    }
    if (!next) {
      co_return Error(
          requestFailure(method, currentText,
                         "redirect to " + quote(answer->location) + ": " + next.error().message()));
    }
    if (!keepsAuthorization(*first, current, *next)) withAuthorization = false;
    if ((status == 301 || status == 302 || status == 303) && method != "HEAD") {
      method = "GET";
      body.reset();
    }
    current = std::move(*next);
    currentText = std::move(*nextText);
  }
}

}  // namespace

Stream::Tcp& Stream::tcp() {
  return std::visit([](auto& s) -> Tcp& { return beast::get_lowest_layer(s); }, layers_);
}

void Stream::close() { closeQuietly(tcp()); }

void Stream::closeUnused() {
  // Marked as shut down, as a close_notify sent would have it, so that OpenSSL keeps the
  // session; an HTTP server needs no word before an idle connection goes.
  if (auto* tls = std::get_if<Tls>(&layers_))
    SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
  if (auto* tls = std::get_if<TlsInTls>(&layers_)) {
    SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
    SSL_set_shutdown(tls->next_layer().native_handle(), SSL_SENT_SHUTDOWN);
  }
  close();
}

std::size_t Stream::buffered() {
  if (auto* tls = std::get_if<Tls>(&layers_)) return tls->buffered();
  if (auto* tls = std::get_if<TlsInTls>(&layers_)) {
    return tls->buffered() + tls->next_layer().buffered();
  }
  return 0;
}

awaitable<Stream::Outcome> Stream::readSome(asio::mutable_buffer buffer) {
  if (auto* tcp = std::get_if<Tcp>(&layers_))
    co_return co_await tcp->async_read_some(buffer, kNoThrow);
  if (auto* tls = std::get_if<Tls>(&layers_)) co_return co_await tls->readSome(buffer);
  co_return co_await std::get<TlsInTls>(layers_).readSome(buffer);
}

std::size_t Stream::readNow(asio::mutable_buffer buffer) {
  if (auto* tls = std::get_if<Tls>(&layers_)) return tls->readNow(buffer);
  if (auto* tls = std::get_if<TlsInTls>(&layers_)) return tls->readNow(buffer);
  return readAvailable(std::get<Tcp>(layers_), buffer);
}

bool Stream::readWaits() {
  auto* tls = std::get_if<Tls>(&layers_);
  return tls != nullptr && tls->readWaits();
}

awaitable<error_code> Stream::waitReadable() {
  if (auto* tls = std::get_if<Tls>(&layers_)) co_return co_await tls->waitReadable();
#if !defined(BOOST_ASIO_HAS_IOCP)
  if (auto* tcp = std::get_if<Tcp>(&layers_)) {
    auto [ec] = co_await tcp->async_wait(Tcp::wait_read, kNoThrow);
    co_return ec;
  }
#endif
  co_return error_code();
}

awaitable<Stream::Outcome> Stream::write(asio::const_buffer buffer) {
  if (auto* tcp = std::get_if<Tcp>(&layers_))
    co_return co_await asio::async_write(*tcp, buffer, wholeRest, kNoThrow);
  if (auto* tls = std::get_if<Tls>(&layers_)) co_return co_await tls->write(buffer);
  co_return co_await std::get<TlsInTls>(layers_).write(buffer);
}

awaitable<Result<Stream>> connect(const Url& url, Clock::time_point deadline) {
  auto proxy = proxyFor(url);
  if (!proxy) co_return proxy.error();
  co_return co_await open(url, *proxy, true, deadline);
}

void openConnectionsWith(std::function<Result<Stream>(const Url&)> f) {
  opener() = std::move(f);
  pool().clear();
}

awaitable<Result<Response>> send(Request request, Limits limits) {
  std::string method = request.method, url = request.url;
  std::string failure;
  try {
    co_return co_await sendChecked(std::move(request), limits);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Error(requestFailure(method, url, failure));
}

std::string statusText(const Response& response) {
  std::string text = std::to_string(response.status);
  if (!response.reason.empty()) return text + " " + response.reason;
  auto status = bhttp::int_to_status(static_cast<unsigned>(response.status));
  if (status == bhttp::status::unknown) return text;
  return text + " " + std::string(bhttp::obsolete_reason(status));
}

}  // namespace mw::http
