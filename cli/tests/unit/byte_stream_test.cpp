// The byte stream contract (core/byte_stream.h), once for every stream that keeps it, each over
// a real loopback connection with a peer the test drives: reading without waiting takes what has
// arrived and nothing else, and leaves the end and failures to the waiting read.
#include "core/byte_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "cmd/mw/local_connection.h"
#include "core/error.h"
#include "http/stream.h"
#include "loopback.h"
#include "tls/tls_stream.h"
#include "tls_peer.h"
#include "ws/tunnel.h"
#include "ws_peer.h"

namespace mw {
namespace {

using namespace mw::test;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// What a waiting read met: bytes, the end of the stream, or a failure.
struct Met {
  std::string bytes;
  bool ended = false;
  std::string failure;
};

Met ended() {
  Met m;
  m.ended = true;
  return m;
}

Met failed(std::string message) {
  Met m;
  m.failure = std::move(message);
  return m;
}

Met took(std::span<const char> buf, std::size_t n) {
  Met m;
  m.bytes.assign(buf.data(), n);
  return m;
}

Met met(const std::tuple<error_code, std::size_t>& r, std::span<const char> buf) {
  const auto& [ec, n] = r;
  if (ec == asio::error::eof) return ended();
  if (ec) return failed(ec.message());
  return took(buf, n);
}

Met met(Result<std::size_t> r, std::span<const char> buf) {
  if (!r) return failed(r.error().message());
  if (*r == 0) return ended();
  return took(buf, *r);
}

// The peer's connection fails: a reset.
void reset(tcp::socket& s) {
  s.set_option(tcp::socket::linger(true, 0));
  s.close();
}

// The peer of a TCP stream under test.
struct TcpPeer {
  tcp::socket socket;
  awaitable<void> send(std::string_view bytes) { co_await test::send(socket, bytes); }
  void end() { socket.close(); }
  void fail() { reset(socket); }
};

// Asio's TLS server as the peer of a TLS stream under test.
struct TlsPeer {
  std::shared_ptr<ssl::stream<tcp::socket>> server;
  explicit TlsPeer(std::shared_ptr<ssl::stream<tcp::socket>> s) : server(std::move(s)) {}
  TlsPeer(TlsPeer&&) = default;
  awaitable<void> send(std::string_view bytes) {
    co_await asio::async_write(*server, asio::buffer(bytes), kAsTuple);
  }
  // A close_notify. Asio's shutdown then waits for ours, or for the connection's end.
  void end() { asio::co_spawn(server->get_executor(), shutdown(server), asio::detached); }
  void fail() { reset(server->next_layer()); }
  ~TlsPeer() {
    error_code ignored;
    if (server) server->next_layer().close(ignored);
  }

  static awaitable<void> shutdown(std::shared_ptr<ssl::stream<tcp::socket>> s) {
    co_await s->async_shutdown(kAsTuple);
  }
};

// Our TLS client over one end of a loopback connection, handshaken with Asio's server on the
// other.
awaitable<std::tuple<TlsPeer, tls::TlsStream<tcp::socket>>> tlsPair() {
  static const auto serverCtx = serverContext();
  static const auto clientCtx = [] {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }();
  using Client = tls::TlsStream<tcp::socket>;
  auto [raw, rawClient] = co_await loopbackPair();
  auto server = std::make_shared<ssl::stream<tcp::socket>>(std::move(raw), *serverCtx);
  Client client(std::move(rawClient), clientCtx->native_handle());
  auto [sec, cec] = co_await (server->async_handshake(ssl::stream_base::server, kAsTuple) &&
                              client.handshake(Client::Side::kClient));
  EXPECT_FALSE(sec) << sec.message();
  EXPECT_FALSE(cec) << cec.message();
  co_return std::tuple{TlsPeer{std::move(server)}, std::move(client)};
}

// A stream under test, connected to the peer the test drives; read() is its waiting read.
template <class Peer, class S>
struct Pair {
  Peer peer;
  S stream;
  awaitable<Met> read(std::span<char> buf) {
    if constexpr (requires { stream.readSome(asio::buffer(buf.data(), buf.size())); }) {
      co_return met(co_await stream.readSome(asio::buffer(buf.data(), buf.size())), buf);
    } else {
      co_return met(co_await stream.read(buf), buf);
    }
  }
};

// The relay's end of a tunnel: bytes go as binary messages, the end as a close frame (1000).
struct WsPeer {
  tcp::socket socket;
  awaitable<void> send(std::string_view bytes) { co_await test::send(socket, frame(0x82, bytes)); }
  void end() {
    asio::co_spawn(socket.get_executor(), test::send(socket, frame(0x88, closePayload(1000, ""))),
                   asio::detached);
  }
  void fail() { reset(socket); }
};

struct TlsStreamOverTcp : Pair<TlsPeer, tls::TlsStream<tcp::socket>> {
  static constexpr const char* kName = "TlsStream";
  static awaitable<std::unique_ptr<TlsStreamOverTcp>> connect() {
    auto [peer, client] = co_await tlsPair();
    co_return std::unique_ptr<TlsStreamOverTcp>(
        new TlsStreamOverTcp{{std::move(peer), std::move(client)}});
  }
};

struct StreamOverTcp : Pair<TcpPeer, http::Stream> {
  static constexpr const char* kName = "StreamOverTcp";
  static awaitable<std::unique_ptr<StreamOverTcp>> connect() {
    auto [server, client] = co_await loopbackPair();
    co_return std::unique_ptr<StreamOverTcp>(
        new StreamOverTcp{{{std::move(server)}, http::Stream(std::move(client))}});
  }
};

struct StreamOverTls : Pair<TlsPeer, http::Stream> {
  static constexpr const char* kName = "StreamOverTls";
  static awaitable<std::unique_ptr<StreamOverTls>> connect() {
    auto [peer, client] = co_await tlsPair();
    co_return std::unique_ptr<StreamOverTls>(
        new StreamOverTls{{std::move(peer), http::Stream(std::move(client))}});
  }
};

struct TunnelOverTcp : Pair<WsPeer, ws::Tunnel> {
  static constexpr const char* kName = "Tunnel";
  static awaitable<std::unique_ptr<TunnelOverTcp>> connect() {
    auto [server, client] = co_await loopbackPair();
    co_return std::unique_ptr<TunnelOverTcp>(
        new TunnelOverTcp{{{std::move(server)}, {http::Stream(std::move(client)), ""}}});
  }
};

// forward's accepted connection, with the program that connected as the peer.
struct LocalConnectionOverTcp : Pair<TcpPeer, LocalConnection> {
  static constexpr const char* kName = "LocalConnection";
  static awaitable<std::unique_ptr<LocalConnectionOverTcp>> connect() {
    auto [accepted, connecting] = co_await loopbackPair();
    co_return std::unique_ptr<LocalConnectionOverTcp>(new LocalConnectionOverTcp{
        {{std::move(connecting)}, LocalConnection(std::move(accepted))}});
  }
};

// Takes what has arrived until `want` bytes have come, waiting for the stream to become
// readable between takes. Where the wait cannot tell (it completes at once) the loop has a turn
// before the next take; a take never goes past the buffer.
template <ByteStream S>
awaitable<std::string> takeArrived(S& s, std::span<char> buf, std::size_t want) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::string got;
  for (int i = 0; i < 5000 && got.size() < want; ++i) {
    co_await s.waitReadable();
    const std::size_t n = s.tryRead(buf);
    EXPECT_LE(n, buf.size());
    got.append(buf.data(), std::min(n, buf.size()));
    if (n == 0) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(kAsTuple);
    }
  }
  co_return got;
}

template <class Pair>
class ByteStreamContract : public testing::Test {};

struct PairName {
  template <class Pair>
  static std::string GetName(int) {
    return Pair::kName;
  }
};

using Pairs = testing::Types<TlsStreamOverTcp, StreamOverTcp, StreamOverTls, TunnelOverTcp,
                             LocalConnectionOverTcp>;
TYPED_TEST_SUITE(ByteStreamContract, Pairs, PairName);

TYPED_TEST(ByteStreamContract, TryReadTakesNothingWhenNothingHasArrived) {
  run([]() -> awaitable<void> {
    auto p = co_await TypeParam::connect();
    std::array<char, 16> buf;
    EXPECT_EQ(p->stream.tryRead(buf), 0u);  // at once: no wait for what is not there
    EXPECT_EQ(p->stream.tryRead({}), 0u);
    // The stream is no worse for having been asked.
    co_await p->peer.send("x");
    auto m = co_await p->read(buf);
    EXPECT_EQ(m.bytes, "x");
    EXPECT_FALSE(m.ended);
    EXPECT_EQ(m.failure, "");
  });
}

TYPED_TEST(ByteStreamContract, TryReadTakesWhatHasArrivedInOrderUpToTheBuffer) {
  run([]() -> awaitable<void> {
    auto p = co_await TypeParam::connect();
    auto& s = p->stream;
    std::array<char, 4> buf;
    EXPECT_EQ(s.tryRead(buf), 0u);  // the last look finds nothing
    co_await p->peer.send("hello ");
    co_await s.waitReadable();
    EXPECT_FALSE(s.nextReadWouldWait());  // straight after the wait
    EXPECT_EQ(co_await takeArrived(s, buf, 1), "hell");
    EXPECT_FALSE(s.nextReadWouldWait());  // "o " is still to be taken
    co_await p->peer.send("world");
    EXPECT_EQ(co_await takeArrived(s, buf, 7), "o world");
    EXPECT_EQ(s.tryRead(buf), 0u);
  });
}

// The end, after the last bytes, or a failure: tryRead leaves either to the waiting read.
TYPED_TEST(ByteStreamContract, TheWaitingReadReportsTheEndOrTheFailure) {
  struct Case {
    bool fails;             // a reset, or the peer's end
    std::string_view last;  // sent before (a reset may take unread bytes with it)
  } cases[] = {{false, "last"}, {true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails ? "the connection fails" : "the peer ends");
    run([&]() -> awaitable<void> {
      auto p = co_await TypeParam::connect();
      auto& s = p->stream;
      std::array<char, 4> buf;
      if (!c.last.empty()) co_await p->peer.send(c.last);
      c.fails ? p->peer.fail() : p->peer.end();
      EXPECT_EQ(co_await takeArrived(s, buf, c.last.size()), c.last);
      co_await s.waitReadable();  // the end or the failure has come
      EXPECT_EQ(s.tryRead(buf), 0u);
      EXPECT_FALSE(s.nextReadWouldWait());
      auto m = co_await p->read(buf);
      EXPECT_EQ(m.bytes, "");
      EXPECT_EQ(m.ended, !c.fails);
      EXPECT_EQ(m.failure.empty(), !c.fails) << m.failure;
      // What was met stays: nothing more to take, and nothing to wait for.
      EXPECT_EQ(s.tryRead(buf), 0u);
      EXPECT_FALSE(s.nextReadWouldWait());
    });
  }
}

}  // namespace
}  // namespace mw
