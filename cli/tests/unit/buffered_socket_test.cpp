// The socket beneath TLS against a real TLS peer on loopback: held batches of records, records
// the reader's side makes meanwhile, and read-ahead must leave every byte in order, or the
// peer's record checks fail.
#include "platform/buffered_socket.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/loop.h"

namespace mw::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A TLS 1.3 server context with a fresh self-signed P-256 certificate.
std::unique_ptr<ssl::context> serverContext() {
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

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

template <class Stream>
awaitable<std::string> readAll(Stream& s, std::size_t total, std::size_t piece) {
  std::string got;
  std::string buf(piece, '\0');
  while (got.size() < total) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

TEST(BufferedSocket, HeldBatchesAndKeyUpdatesKeepEveryRecordInOrder) {
  auto serverCtx = serverContext();
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);

  constexpr int kRounds = 48;
  const std::string up = pattern(300'000, 1);   // per round, client to server
  const std::string down = pattern(50'000, 2);  // per round, server to client

  runSync([&]() -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket raw(ex);
    co_await raw.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    ssl::stream<tcp::socket> server(co_await acceptor.async_accept(asio::use_awaitable),
                                    *serverCtx);
    // Small socket buffers keep the client's flushes waiting, so that the reading side's
    // records often arrive while a batch is held or going out.
    raw.set_option(asio::socket_base::send_buffer_size(16384));
    server.next_layer().set_option(asio::socket_base::receive_buffer_size(16384));
    raw.set_option(tcp::no_delay(true));
    server.next_layer().set_option(tcp::no_delay(true));
    ssl::stream<BufferedSocket> client(BufferedSocket(std::move(raw)), clientCtx);
    auto handshake = [](auto& s, ssl::stream_base::handshake_type side) -> awaitable<error_code> {
      auto [ec] = co_await s.async_handshake(side, kAsTuple);
      co_return ec;
    };
    auto [sec, cec] = co_await (handshake(server, ssl::stream_base::server) &&
                                handshake(client, ssl::stream_base::client));
    EXPECT_FALSE(sec) << sec.message();
    EXPECT_FALSE(cec) << cec.message();

    // A broken record stream stalls one side or the other: end it all after a bound.
    asio::steady_timer bound(ex, std::chrono::seconds(20));
    bound.async_wait([&](error_code ec) {
      if (ec) return;
      client.next_layer().next_layer().close(ec);
      server.next_layer().close(ec);
    });

    auto clientWriter = [&]() -> awaitable<error_code> {
      for (int i = 0; i < kRounds; ++i) {
        client.next_layer().hold();
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(up), kAsTuple);
        auto flushed = co_await client.next_layer().flush();
        if (ec || flushed) co_return ec ? ec : flushed;
      }
      co_return error_code();
    };
    // Every server write asks the client for a key update, which the client's reading side
    // answers with a record of its own while its writer may be holding a batch.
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
    bound.cancel();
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

}  // namespace
}  // namespace mw::http
