// The opening handshake against a loopback server that answers it as a test says, and the
// checks of the answer.
#include "ws/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/context.h"
#include "ws_peer.h"

namespace mw::ws {
namespace {

using namespace mw::test;
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A server that reads one handshake request and answers it with `answer(key)`, or not at all.
awaitable<void> answerHandshake(tcp::acceptor& acceptor,
                                std::function<std::string(const std::string&)> answer) {
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  std::string request;
  // One read may bring only part of the request, so the loop goes on until the blank line that
  // ends the headers has arrived. A client that hangs up first ends the server quietly.
  while (request.find("\r\n\r\n") == std::string::npos) {
    char b[1024];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kAsTuple);
    if (ec) co_return;
    request.append(b, n);
  }
  // 19 is the length of "Sec-WebSocket-Key: " and 24 that of the key, so the substring is exactly
  // the value. The search minds case, so the client must spell the header this way.
  auto at = request.find("Sec-WebSocket-Key: ");
  std::string key = request.substr(at + 19, 24);
  auto reply = answer(key);
  if (reply.empty()) {
    // Never answer; hold the connection until the client gives up.
    char b[1];
    // Returning here at once would destroy the socket and close the connection, and the client
    // would see that instead of its deadline.
    co_await s.async_read_some(asio::buffer(b), kAsTuple);
    co_return;
  }
  co_await send(s, reply);
  // Waiting for the client first puts "after" behind the client's own write, which it makes only
  // once its context is cancelled.
  co_await readFrame(s);  // whatever the client sends next
  co_await send(s, frame(0x82, "after"));
  // Keeps the socket open while the client reads "after"; it would close as soon as this coroutine
  // returned.
  co_await readFrame(s);
}

TEST(Open, DeadlineBoundsTheHandshake) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is then read back for the URL, so tests
    // running side by side do not collide.
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(acceptor.local_endpoint().port());
    auto client = [&]() -> awaitable<std::string> {
      auto start = std::chrono::steady_clock::now();
      auto opened = co_await open("ws://127.0.0.1:" + port + "/relay?t=secret",
                                  Context(std::chrono::milliseconds(300)));
      // Ten times the 300 ms deadline: loose enough for a slow machine, yet it shows that the
      // deadline and not some longer timeout ended the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
      EXPECT_FALSE(opened.tunnel);
      co_return opened.error.message();
    };
    // && runs both sides at once and waits for both, so the server must finish too: its pending
    // read ends when the client gives up. The server yields nothing, so the result is the client's
    // string alone.
    auto err = co_await (client() && answerHandshake(acceptor, [](auto&) { return ""; }));
    // The ticket in the query is not shown.
    EXPECT_EQ(err, "websocket: GET \"ws://127.0.0.1:" + port + "/relay\": deadline exceeded");
  });
}

TEST(Open, TunnelOutlivesItsContext) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(acceptor.local_endpoint().port());
    auto client = [&]() -> awaitable<std::string> {
      Context ctx(std::chrono::seconds(5));
      auto opened = co_await open("ws://127.0.0.1:" + port + "/relay?t=x", ctx);
      // Cancelled straight after the handshake and before any use of the tunnel, so each read and
      // write below shows that the tunnel no longer depends on ctx.
      ctx.cancel();
      // A failed open has no tunnel to dereference, so its message goes back as the result and
      // fails the comparison with "" at the end. The ASSERT macros cannot be used here, as they
      // return with a plain return, which a coroutine may not contain.
      if (!opened.tunnel) co_return opened.error.message();
      // Pending bytes that came with the 101, then data after the cancel.
      auto d = co_await drain(*opened.tunnel, 100, 1);
      EXPECT_EQ(d.data, "early");
      EXPECT_FALSE(co_await opened.tunnel->write(std::string_view("ping")));
      d = co_await drain(*opened.tunnel, 100, 1);
      EXPECT_EQ(d.data, "after");
      co_return d.error;
    };
    auto err = co_await (client() && answerHandshake(acceptor, [](const std::string& key) {
                           // The frame "early" goes out in the same send as the headers, so the
                           // client may read it together with them and must hand those bytes on to
                           // the tunnel.
                           return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                  acceptFor(key) + "\r\n\r\n" + frame(0x82, "early");
                         }));
    EXPECT_EQ(err, "");
  });
}

TEST(Upgrade, AcceptValue) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 16 bytes in base64 take 24 characters, the last two of them "=" as padding. A second call must
  // give another key.
  auto a = makeKey(), b = makeKey();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

// Each case spoils one field of an answer that is otherwise right, so the error can come only from
// that field. An empty error means the answer is accepted: the subprotocol may be absent, empty or
// in other letter case, and Connection may be a list that holds "Upgrade" among others.
TEST(Upgrade, ChecksInOrder) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto good = [&] {
    UpgradeAnswer a;
    a.status = 101;
    a.connection = "Upgrade";
    a.upgrade = "websocket";
    a.accept = acceptFor(key);
    a.protocol = "binary";
    return a;
  };
  struct Case {
    std::function<void(UpgradeAnswer&)> change;
    std::string error;
  } cases[] = {
      {[](UpgradeAnswer&) {}, ""},
      {[](UpgradeAnswer& a) { a.protocol.reset(); }, ""},
      {[](UpgradeAnswer& a) { a.protocol = ""; }, ""},
      {[](UpgradeAnswer& a) { a.protocol = "BINARY"; }, ""},
      {[](UpgradeAnswer& a) { a.connection = "keep-alive, UPGRADE"; }, ""},
      {[](UpgradeAnswer& a) { a.upgrade = "WebSocket"; }, ""},
      {[](UpgradeAnswer& a) { a.extensions = ""; }, ""},
      {[](UpgradeAnswer& a) {
         a.status = 403;
         a.reason = "Forbidden";
       },
       "expected status 101 Switching Protocols, got 403 Forbidden"},
      {[](UpgradeAnswer& a) { a.connection = "close"; },
       R"(Connection header "close" does not hold "Upgrade")"},
      {[](UpgradeAnswer& a) { a.upgrade = "h2c"; },
       R"(Upgrade header "h2c" does not hold "websocket")"},
      {[](UpgradeAnswer& a) { a.accept.reset(); },
       R"(Sec-WebSocket-Accept "" does not match the key sent)"},
      {[](UpgradeAnswer& a) { a.accept = "wrong"; },
       R"(Sec-WebSocket-Accept "wrong" does not match the key sent)"},
      {[](UpgradeAnswer& a) { a.protocol = "chat"; }, R"(subprotocol "chat" was not offered)"},
      {[](UpgradeAnswer& a) { a.protocol = "binary, chat"; },
       R"(subprotocol "binary, chat" was not offered)"},
      {[](UpgradeAnswer& a) { a.extensions = "permessage-deflate"; },
       R"(extension "permessage-deflate" was not offered)"},
  };
  for (const auto& c : cases) {
    // A fresh answer for each case, so one case's change cannot reach the next.
    auto a = good();
    c.change(a);
    auto err = checkUpgrade(a, key);
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

}  // namespace
}  // namespace mw::ws
