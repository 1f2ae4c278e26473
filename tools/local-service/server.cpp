#include "server.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <thread>

#include "buffers.h"
#include "dispatch.h"
#include "streams.h"

namespace mwl {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTlsHandshakeTimeout = 10s;

enum class Kind { kApi, kControl, kEcho };

struct Listener {
  std::string name;
  Kind kind;
  asio::ssl::context* tls;  // null: plain TCP
  tcp::acceptor acceptor;
};

awaitable<void> echo(tcp::socket sock) {
  std::vector<std::uint8_t> buf(kInitialBuffer);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    if (auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kTuple); wec)
      break;
    // Runs once the write has finished with buf, because a vector that grows may move its storage.
    growIfFull(buf, n);
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> connection(tcp::socket sock, const Listener& l, Service& service) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (l.kind == Kind::kEcho) co_return co_await echo(std::move(sock));
  if (!l.tls) co_return co_await serveHttp(sock, l.name, l.kind == Kind::kControl, service);

  TlsSocket stream(std::move(sock), l.tls->native_handle());
  // Uses the coroutine's own executor, so the handler and the code below never run at the same
  // moment.
  asio::steady_timer timer(co_await asio::this_coro::executor, kTlsHandshakeTimeout);
  // A timer that ran out as the handshake ended has its handler queued already, which cancel()
  // no longer stops: it must find that the stream may be gone.
  auto handshaking = std::make_shared<bool>(true);
  timer.async_wait([&stream, handshaking](boost::system::error_code ec) {
    // Closing the socket makes the pending handshake finish with an error, which resumes the
    // coroutine and ends it at its check of ec.
    if (!ec && *handshaking) stream.lowest_layer().close(ec);
  });
  const auto ec = co_await stream.handshake(TlsSocket::Side::kServer);
  *handshaking = false;
  timer.cancel();
  if (ec) co_return;
  co_await serveHttp(stream, l.name, l.kind == Kind::kControl, service);
}

void reportCrash(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "marrowick-local: connection failed: %s\n", x.what());
  }
}

awaitable<void> acceptLoop(Listener& l, Service& service) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, sock] = co_await l.acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    // Spawned rather than awaited, so that a slow client does not hold up the next accept.
    asio::co_spawn(ex, connection(std::move(sock), l, service), reportCrash);
  }
}

// Leaves error untouched on success, so serve() can build both contexts with one string and test
// it once.
std::unique_ptr<asio::ssl::context> tlsContext(const KeyPair& pair, std::string& error) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  // Held batches of records must never wait on the peer (relay_reader.cpp).
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  if (!ec) ctx->use_certificate_chain(asio::buffer(pair.certPem), ec);
  // Loaded after the certificate, so that OpenSSL can refuse a key that does not belong to it.
  if (!ec) ctx->use_private_key(asio::buffer(pair.keyPem), asio::ssl::context::pem, ec);
  if (ec) error = "TLS setup: " + ec.message();
  return ctx;
}

}  // namespace

int serve(Service& service, const ServeOptions& options,
          const std::function<void(json::object)>& onReady) {
  std::string error;
  auto mainTls = tlsContext(options.mainCert, error);
  auto badTls = tlsContext(options.badnameCert, error);
  if (!error.empty()) {
    std::fprintf(stderr, "marrowick-local: %s\n", error.c_str());
    return 1;
  }
  // After the TLS contexts, so that connections still open at exit go first.
  asio::io_context ioc(1);
  const Ports& p = options.ports;
  struct Planned {
    const char* name;
    Kind kind;
    asio::ssl::context* tls;
    int port;
  };
  const Planned planned[] = {{"api", Kind::kApi, mainTls.get(), p.api},
                             {"api_alt", Kind::kApi, mainTls.get(), p.apiAlt},
                             {"api_http", Kind::kApi, nullptr, p.apiHttp},
                             {"api_badname", Kind::kApi, badTls.get(), p.apiBadname},
                             {"control", Kind::kControl, nullptr, p.control},
                             {"echo", Kind::kEcho, nullptr, p.echo}};
  // A list keeps each element at its address as more are added; the accept loops and connections
  // refer to them.
  std::list<Listener> listeners;
  json::object ready;
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (auto& s : planned) {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free one, which is why the URL is built from local_endpoint()
    // below.
    tcp::endpoint ep(loopback, static_cast<unsigned short>(s.port));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "marrowick-local: cannot listen on 127.0.0.1:%d (%s): %s\n", s.port,
                   s.name, ec.message().c_str());
      return 1;
    }
    auto& l = listeners.emplace_back(Listener{s.name, s.kind, s.tls, std::move(acceptor)});
    std::string hostPort = "127.0.0.1:" + std::to_string(l.acceptor.local_endpoint().port());
    const char* scheme = s.kind == Kind::kEcho ? "" : s.tls ? "https://" : "http://";
    ready[s.name] = scheme + hostPort;
  }
  ready["relay"] = "wss://" + std::string(ready["api"].as_string()).substr(8) + "/relay";
  ready["relay_ws"] = "ws://" + std::string(ready["api_http"].as_string()).substr(7) + "/relay";
  service.settings.relayWss = ready["relay"].as_string();
  service.settings.relayWs = ready["relay_ws"].as_string();

  for (auto& l : listeners) asio::co_spawn(ioc, acceptLoop(l, service), reportCrash);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // run() then returns without waiting for open connections; their coroutines are destroyed with
  // ioc.
  signals.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
  if (options.exitOnEof) {
    // A blocking reader, so that standard input stays as the parent made it; end of input
    // stops the service the same way a signal does.
    std::thread([] {
      char b[512];
      for (;;) {
        // Input is read and thrown away: 0 is its end, EINTR is retried, and another error counts
        // as the end.
        ssize_t n = ::read(0, b, sizeof b);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  // The ports already listen, so a client that connects on this news waits in the backlog until
  // run() accepts it.
  onReady(std::move(ready));
  ioc.run();
  return 0;
}

}  // namespace mwl
