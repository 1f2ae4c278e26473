// Our TLS stream against Asio's (OpenSSL through a BIO pair) on loopback: large writes, records
// that the reading side makes while a write is going out, TLS inside TLS, and how a connection
// ends. A record out of order or lost fails the peer's checks, or stalls one side until a bound.
#include "tls/tls_stream.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/loop.h"
#include "loopback.h"
#include "tls_peer.h"

namespace mw::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using test::serverContext;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Reads `total` bytes in reads of up to `piece`; on our stream, each read that waits is followed
// by reads of what has arrived meanwhile, without waiting.
template <class Stream>
awaitable<std::string> readAll(Stream& s, std::size_t total, std::size_t piece) {
  std::string got;
  std::string buf(piece, '\0');
  while (got.size() < total) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) break;
    got.append(buf.data(), n);
    if constexpr (ByteStream<Stream>) {
      while (got.size() < total && (n = s.tryRead(buf)) > 0) got.append(buf.data(), n);
    }
  }
  co_return got;
}

using Client = TlsStream<tcp::socket>;

awaitable<error_code> serverHandshake(auto& s) {
  auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kAsTuple);
  co_return ec;
}

// Ends everything after `seconds`: a broken record stream stalls one side or the other.
struct Bound {
  asio::steady_timer timer;
  Bound(asio::any_io_executor ex, int seconds, std::function<void()> abort)
      : timer(ex, std::chrono::seconds(seconds)) {
    timer.async_wait([abort = std::move(abort)](error_code ec) {
      if (!ec) abort();
    });
  }
  ~Bound() { timer.cancel(); }
};

TEST(TlsStream, LargeWritesAndKeyUpdatesKeepEveryRecordInOrder) {
  auto serverCtx = serverContext();
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);

  constexpr int kRounds = 48;
  const std::string up = pattern(300'000, 1);   // per round, client to server
  const std::string down = pattern(50'000, 2);  // per round, server to client

  runSync([&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto [raw, rawClient] = co_await test::loopbackPair();
    // Small socket buffers keep the client's writes waiting, so that the reading side's
    // records often arrive while a write is going out.
    rawClient.set_option(asio::socket_base::send_buffer_size(16384));
    raw.set_option(asio::socket_base::receive_buffer_size(16384));
    ssl::stream<tcp::socket> server(std::move(raw), *serverCtx);
    Client client(std::move(rawClient), clientCtx.native_handle());
    auto [sec, cec] = co_await (serverHandshake(server) && client.handshake(Client::Side::kClient));
    EXPECT_FALSE(sec) << sec.message();
    EXPECT_FALSE(cec) << cec.message();

    Bound bound(ex, 20, [&] {
      error_code ignored;
      client.lowest_layer().close(ignored);
      server.next_layer().close(ignored);
    });
    auto clientWriter = [&]() -> awaitable<error_code> {
      for (int i = 0; i < kRounds; ++i) {
        // Every other round through Asio's algorithm, which takes the generic path.
        auto [ec, n] = i % 2 ? co_await client.write(asio::buffer(up))
                             : co_await asio::async_write(client, asio::buffer(up), kAsTuple);
        if (ec) co_return ec;
        if (n != up.size()) co_return asio::error::message_size;
      }
      co_return error_code();
    };
    // Every server write asks the client for a key update, which the client's reading side
    // answers with a record of its own while its writer may be busy.
    auto serverWriter = [&]() -> awaitable<error_code> {
      for (int i = 0; i < kRounds; ++i) {
        SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED);
        auto [ec, n] = co_await asio::async_write(server, asio::buffer(down), kAsTuple);
        if (ec) co_return ec;
      }
      co_return error_code();
    };
    auto [cw, sw, atServer, atClient] = co_await (clientWriter() && serverWriter() &&
                                                  readAll(server, up.size() * kRounds, 64 << 10) &&
                                                  readAll(client, down.size() * kRounds, 1000));
    EXPECT_FALSE(cw) << cw.message();
    EXPECT_FALSE(sw) << sw.message();
    EXPECT_EQ(atServer.size(), up.size() * kRounds);
    EXPECT_EQ(atClient.size(), down.size() * kRounds);
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(atServer.compare(i * up.size(), up.size(), up), 0) << "round " << i;
      EXPECT_EQ(atClient.compare(i * down.size(), down.size(), down), 0) << "round " << i;
    }
    co_return 0;
  }());
}

// The way to a server through an https proxy: TLS to the proxy, and inside it TLS to the server.
TEST(TlsStream, CarriesTlsInsideTls) {
  auto outerCtx = serverContext();
  auto innerCtx = serverContext();
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);
  const std::string up = pattern(1'000'000, 3), down = pattern(700'000, 4);

  runSync([&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto [raw, rawClient] = co_await test::loopbackPair();
    ssl::stream<tcp::socket> outerServer(std::move(raw), *outerCtx);
    ssl::stream<ssl::stream<tcp::socket>&> innerServer(outerServer, *innerCtx);
    Client outer(std::move(rawClient), clientCtx.native_handle());
    auto [s1, c1] =
        co_await (serverHandshake(outerServer) && outer.handshake(Client::Side::kClient));
    EXPECT_FALSE(s1 || c1) << s1.message() << " / " << c1.message();
    TlsStream<Client> inner(std::move(outer), clientCtx.native_handle());
    auto [s2, c2] = co_await (serverHandshake(innerServer) &&
                              inner.handshake(TlsStream<Client>::Side::kClient));
    EXPECT_FALSE(s2 || c2) << s2.message() << " / " << c2.message();

    Bound bound(ex, 20, [&] {
      error_code ignored;
      inner.lowest_layer().close(ignored);
      innerServer.lowest_layer().close(ignored);
    });
    auto clientWrite = [&]() -> awaitable<error_code> {
      co_return std::get<0>(co_await inner.write(asio::buffer(up)));
    };
    auto serverWrite = [&]() -> awaitable<error_code> {
      co_return std::get<0>(co_await asio::async_write(innerServer, asio::buffer(down), kAsTuple));
    };
    auto [w1, w2, atServer, atClient] =
        co_await (clientWrite() && serverWrite() && readAll(innerServer, up.size(), 64 << 10) &&
                  readAll(inner, down.size(), 100'000));
    EXPECT_FALSE(w1) << w1.message();
    EXPECT_FALSE(w2) << w2.message();
    EXPECT_EQ(atServer, up);
    EXPECT_EQ(atClient, down);
    co_return 0;
  }());
}

// Reading without waiting takes the records that have arrived, and leaves the end of the stream
// to the next read that may wait.
TEST(TlsStream, TryReadTakesWhatHasArrived) {
  auto serverCtx = serverContext();
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);
  runSync([&]() -> awaitable<int> {
    auto [raw, rawClient] = co_await test::loopbackPair();
    ssl::stream<tcp::socket> server(std::move(raw), *serverCtx);
    Client client(std::move(rawClient), clientCtx.native_handle());
    co_await (serverHandshake(server) && client.handshake(Client::Side::kClient));
    std::string buf(64, '\0');
    EXPECT_EQ(client.tryRead(buf), 0u);  // nothing yet, and no wait for it
    // Three records, all on their way before the client reads.
    for (std::string_view m : {"one", "two", "three"})
      co_await asio::async_write(server, asio::buffer(m), kAsTuple);
    auto [ec, n] = co_await client.readSome(asio::buffer(buf.data(), 3));
    EXPECT_EQ(buf.substr(0, n), "one");
    // Loopback has them by now, but asks are not waits: ask again for a while if need be.
    std::string rest;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && rest.size() < 8; ++i) {
      rest.append(buf.data(), client.tryRead(buf));
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(kAsTuple);
    }
    EXPECT_EQ(rest, "twothree");
    EXPECT_EQ(client.tryRead(buf), 0u);

    auto serverEnds = [&]() -> awaitable<void> {
      co_await asio::async_write(server, asio::buffer(std::string("four")), kAsTuple);
      co_await server.async_shutdown(kAsTuple);
    };
    auto clientReads = [&]() -> awaitable<void> {
      auto [err, got] = co_await client.readSome(asio::buffer(buf));
      EXPECT_EQ(buf.substr(0, got), "four");
      // The close_notify, whether it has come yet or not, is for readSome to report.
      EXPECT_EQ(client.tryRead(buf), 0u);
      std::tie(err, got) = co_await client.readSome(asio::buffer(buf));
      EXPECT_EQ(err, error_code(asio::error::eof)) << err.message();
      EXPECT_EQ(client.tryRead(buf), 0u);
      error_code ignored;
      client.lowest_layer().close(ignored);
    };
    co_await (serverEnds() && clientReads());
    co_return 0;
  }());
}

// After the data, a close_notify reads as end of file; a connection cut without one reads as
// truncated, as with Asio's stream, so callers tell the two apart the same way; a reset reads as
// a reset. The same when a read that does not wait met the end first: it leaves it to the next
// read that may wait.
TEST(TlsStream, EndsWithEndOfFileTruncationOrReset) {
  auto serverCtx = serverContext();
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);
  enum class End { kCloseNotify, kCut, kReset };
  const std::pair<End, error_code> cases[] = {
      {End::kCloseNotify, asio::error::eof},
      {End::kCut, asio::ssl::error::stream_truncated},
      {End::kReset, asio::error::connection_reset},
  };
  for (const auto& [end, expected] : cases) {
    for (bool askFirst : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "end " << static_cast<int>(end) << ", asked first " << askFirst);
      runSync([&]() -> awaitable<int> {
        auto [raw, rawClient] = co_await test::loopbackPair();
        ssl::stream<tcp::socket> server(std::move(raw), *serverCtx);
        Client client(std::move(rawClient), clientCtx.native_handle());
        co_await (serverHandshake(server) && client.handshake(Client::Side::kClient));
        co_await asio::async_write(server, asio::buffer(std::string("last words")), kAsTuple);
        std::string got(64, '\0');
        auto [ec, n] = co_await client.readSome(asio::buffer(got));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got.substr(0, n), "last words");
        // Asio's shutdown sends close_notify, then waits for ours or for the connection's end.
        auto serverEnds = [&]() -> awaitable<void> {
          error_code ignored;
          if (end == End::kCloseNotify) {
            co_await server.async_shutdown(kAsTuple);
          } else {
            if (end == End::kReset) server.next_layer().set_option(tcp::socket::linger(true, 0));
            server.next_layer().close(ignored);
          }
        };
        auto clientReads = [&]() -> awaitable<void> {
          if (askFirst) {
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(50));
            co_await pause.async_wait(kAsTuple);
            EXPECT_EQ(client.tryRead(got), 0u);
          }
          auto [ended, none] = co_await client.readSome(asio::buffer(got));
          EXPECT_EQ(ended, expected) << ended.message();
          // The end stays: a later read meets it again.
          auto [again, nothing] = co_await client.readSome(asio::buffer(got));
          EXPECT_EQ(again, ended);
          EXPECT_EQ(client.tryRead(got), 0u);
          error_code ignored;
          client.lowest_layer().close(ignored);
        };
        co_await (serverEnds() && clientReads());
        co_return 0;
      }());
    }
  }
}

}  // namespace
}  // namespace mw::tls
