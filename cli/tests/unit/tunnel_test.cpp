// The tunnel stream against a hand-driven peer on a loopback TCP connection: frames are written
// and read by the test byte by byte, so every close status, ping and broken rule is real.
#include "ws/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/loop.h"
#include "http/stream.h"
#include "loopback.h"
#include "ws_peer.h"

namespace mw::ws {
namespace {

using namespace mw::test;
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A tunnel over one end of a loopback connection, and the other end for the test to drive.
struct Peer {
  tcp::socket server;
  std::unique_ptr<Tunnel> tunnel;
};

awaitable<Peer> connectPeer(std::string_view pending = {}) {
  auto [server, client] = co_await loopbackPair();
  co_return Peer{std::move(server),
                 std::make_unique<Tunnel>(http::Stream(std::move(client)), pending)};
}

TEST(Tunnel, DeliversPayloadInOrderWithoutEmptyReads) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer(frame(0x82, "ab"));  // bytes that came with the handshake
    co_await send(p.server, frame(0x82, "cd") + frame(0x82, "") + frame(0x02, "ef") +
                                frame(0x89, "") + frame(0x80, "gh") +
                                frame(0x88, closePayload(1000, "")));
    auto d = co_await drain(*p.tunnel, 1 << 16);
    EXPECT_EQ(d.data, "abcdefgh");
    EXPECT_EQ(d.pieces, (std::vector<std::size_t>{2, 2, 2, 2}));
    EXPECT_EQ(d.error, "");
    // End of stream stays.
    char b[4];
    auto again = co_await p.tunnel->read(b);
    EXPECT_TRUE(again.ok() && *again == 0);
  });
}

TEST(Tunnel, LargeMessageComesInPiecesNoLargerThanTheBuffer) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    std::string big(3 << 20, '\0');
    std::mt19937 rng(1);
    for (auto& c : big) c = static_cast<char>(rng());
    auto server = [&]() -> awaitable<void> {
      co_await send(p.server, frame(0x82, big) + frame(0x88, closePayload(1000, "")));
      co_await readFrame(p.server);
    };
    auto d = co_await (drain(*p.tunnel, 32768) && server());
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.data == big);
    EXPECT_EQ(d.pieces.size(), big.size() / 32768);
    for (auto n : d.pieces) EXPECT_EQ(n, 32768u);
  });
}

// Payload that has arrived is read without waiting; a control frame, a part of a header and the
// end are left to read(), which handles them as ever.
TEST(Tunnel, TryReadTakesOnlyPayloadThatHasArrived) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // A frame taken for the wrong reader leaves the other side waiting: end it rather than hang.
    asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(20));
    bound.async_wait([&](boost::system::error_code ec) {
      if (!ec) p.server.close();
    });
    std::vector<char> buf(4);
    // Asks without waiting until `want` has come; loopback delivers at once, but asks are not
    // waits, so ask again for a while if need be.
    auto tryRead = [&](std::size_t want) -> awaitable<std::string> {
      std::string got;
      for (int i = 0; i < 5000 && got.size() < want; ++i) {
        got.append(buf.data(), p.tunnel->tryRead(buf));
        if (got.size() < want) {
          pause.expires_after(std::chrono::milliseconds(1));
          co_await pause.async_wait(kAsTuple);
        }
      }
      co_return got;
    };
    EXPECT_EQ(p.tunnel->tryRead(buf), 0u);
    co_await send(p.server, frame(0x82, "ab") + frame(0x82, "") + frame(0x02, "cd") +
                                frame(0x80, "efghij") + frame(0x89, "pi") + frame(0x82, "kl") +
                                "\x82");
    auto d = co_await drain(*p.tunnel, 4, 1);
    EXPECT_EQ(d.data, "ab");
    // The empty frame is passed over, a fragmented message read through, no piece over the
    // buffer; then the ping stops it.
    EXPECT_EQ(co_await tryRead(8), "cdefghij");
    EXPECT_EQ(p.tunnel->tryRead(buf), 0u);
    d = co_await drain(*p.tunnel, 4, 1);
    EXPECT_EQ(d.data, "kl");
    auto pong = co_await readFrame(p.server);
    EXPECT_EQ(pong.opcode, 0xa);
    EXPECT_EQ(pong.payload, "pi");
    // One byte of a header is not a frame yet.
    EXPECT_EQ(p.tunnel->tryRead(buf), 0u);
    co_await send(p.server, "\x03xyz" + frame(0x88, closePayload(1000, "")));
    EXPECT_EQ(co_await tryRead(3), "xyz");
    EXPECT_EQ(p.tunnel->tryRead(buf), 0u);  // the close frame is read()'s
    d = co_await drain(*p.tunnel, 4);
    EXPECT_EQ(d.data, "");
    EXPECT_EQ(d.error, "");
    EXPECT_EQ((co_await readFrame(p.server)).opcode, 8);
    EXPECT_EQ(p.tunnel->tryRead(buf), 0u);
    bound.cancel();
  });
}

TEST(Tunnel, PingAnsweredWithSamePayloadBeforeMoreData) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    co_await send(p.server,
                  frame(0x89, "hello\x01\xff") + frame(0x8a, "ignored") + frame(0x82, "x"));
    auto d = co_await drain(*p.tunnel, 100, 1);
    EXPECT_EQ(d.data, "x");
    auto pong = co_await readFrame(p.server);
    EXPECT_EQ(pong.opcode, 0xa);
    EXPECT_TRUE(pong.fin && pong.masked);
    EXPECT_EQ(pong.payload, "hello\x01\xff");
  });
}

TEST(Tunnel, CloseStatuses) {
  struct Case {
    std::string payload;  // of the peer's close frame
    std::string error;    // of the read; empty for end of stream
  } cases[] = {
      {closePayload(1000, ""), ""},
      {closePayload(1001, "bye"), ""},
      {closePayload(1011, "device offline"),
       R"(websocket: relay closed the tunnel: status 1011, reason "device offline")"},
      {"", R"(websocket: relay closed the tunnel: status 1005, reason "")"},
      {closePayload(1014, "bad gateway"),
       R"(websocket: relay closed the tunnel: status 1014, reason "bad gateway")"},
      {closePayload(4000, "x\ny"),
       R"(websocket: relay closed the tunnel: status 4000, reason "x\ny")"},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      auto p = co_await connectPeer();
      co_await send(p.server, frame(0x82, "data") + frame(0x88, c.payload));
      auto d = co_await drain(*p.tunnel, 100);
      EXPECT_EQ(d.data, "data");
      EXPECT_EQ(d.error, c.error);
      // The answer carries the same status and reason, then the connection ends.
      auto answer = co_await readFrame(p.server);
      EXPECT_EQ(answer.opcode, 8);
      EXPECT_EQ(answer.payload, c.payload);
      EXPECT_EQ((co_await readFrame(p.server)).opcode, -1);
      // Nothing more is sent, and writes fail.
      EXPECT_TRUE(co_await p.tunnel->write(std::string_view("late")));
      EXPECT_FALSE(co_await p.tunnel->close());
    });
  }
}

TEST(Tunnel, BrokenRulesCloseWith1002) {
  struct Case {
    std::string bytes;
    std::string reason;
    std::string before = "";  // data read before the violation
  } cases[] = {
      {"\xc2\x00", "reserved bit set"},
      {"\x83\x00", "unknown opcode"},
      {frame(0x89, std::string(126, 'p')), "control frame too long"},
      {"\x09\x00", "fragmented control frame"},
      {"\x88\x01\x03", "close frame with a one-byte payload"},
      {frame(0x88, closePayload(1005, "")), "invalid close status"},
      {frame(0x88, closePayload(999, "")), "invalid close status"},
      {frame(0x88, closePayload(5000, "")), "invalid close status"},
      {"\x80\x01z", "continuation frame without a message"},
      {frame(0x02, "a") + frame(0x82, "b"), "new message before the previous one ended", "a"},
      {"\x82\x81\x01\x02\x03\x04z", "masked frame from server"},
      {"\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", "frame length out of range"},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      auto p = co_await connectPeer();
      auto server = [&]() -> awaitable<ClientFrame> {
        co_await send(p.server, c.bytes + "trailing garbage");
        auto f = co_await readFrame(p.server);
        p.server.close();
        co_return f;
      };
      auto [d, f] = co_await (drain(*p.tunnel, 100) && server());
      EXPECT_EQ(d.data, c.before);
      EXPECT_EQ(d.error, "websocket: protocol error: " + c.reason);
      EXPECT_EQ(f.opcode, 8);
      EXPECT_EQ(f.payload, closePayload(1002, c.reason));
    });
  }
}

TEST(Tunnel, TextMessageClosesWith1003) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    auto server = [&]() -> awaitable<ClientFrame> {
      co_await send(p.server, frame(0x81, "hi"));
      auto f = co_await readFrame(p.server);
      co_await send(p.server, frame(0x88, f.payload));
      p.server.close();
      co_return f;
    };
    auto [d, f] = co_await (drain(*p.tunnel, 100) && server());
    const std::string reason = "expected a binary message, received a text message";
    EXPECT_EQ(d.error, reason);
    EXPECT_EQ(f.payload, closePayload(1003, reason));
  });
}

TEST(Tunnel, WritesAreSingleMaskedBinaryFrames) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    for (std::string_view msg : {std::string_view("hello"), std::string_view(big)}) {
      auto [err, f] = co_await (p.tunnel->write(msg) && readFrame(p.server));
      EXPECT_FALSE(err);
      EXPECT_EQ(f.opcode, 2);
      EXPECT_TRUE(f.fin && f.masked);
      EXPECT_EQ(f.rsv, 0);
      EXPECT_TRUE(f.payload == msg);
    }
    // A batch: each message its own frame, in order, an empty one and one larger than the
    // write buffer among them.
    std::string huge(600000, '\0');
    for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 13);
    const std::vector<std::string_view> batch{"first", "", huge, "last"};
    std::vector<std::span<const char>> spans(batch.begin(), batch.end());
    auto readFrames = [&]() -> awaitable<std::vector<ClientFrame>> {
      std::vector<ClientFrame> frames;
      for (std::size_t i = 0; i < batch.size(); ++i) frames.push_back(co_await readFrame(p.server));
      co_return frames;
    };
    auto [batchErr, frames] = co_await (p.tunnel->write(spans) && readFrames());
    EXPECT_FALSE(batchErr);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(frames[i].opcode, 2);
      EXPECT_TRUE(frames[i].fin && frames[i].masked);
      EXPECT_TRUE(frames[i].payload == batch[i]) << "message " << i;
    }
    // Each frame has a key of its own.
    std::set<std::string> keys;
    for (int i = 0; i < 8; ++i) {
      auto [err, f] = co_await (p.tunnel->write(std::string_view("k")) && readFrame(p.server));
      keys.insert(f.maskKey);
    }
    EXPECT_GT(keys.size(), 1u);
  });
}

TEST(Tunnel, PongWaitsForAFrameBeingWritten) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    // Large enough to fill the socket buffers, so the write is still going when the ping comes.
    std::string big(32 << 20, 'b');
    auto writer = [&]() -> awaitable<Error> { co_return co_await p.tunnel->write(big); };
    auto reader = [&]() -> awaitable<Drained> { co_return co_await drain(*p.tunnel, 100, 1); };
    auto server = [&]() -> awaitable<std::vector<ClientFrame>> {
      co_await send(p.server, frame(0x89, "mid-frame") + frame(0x82, "x"));
      std::vector<ClientFrame> frames;
      frames.push_back(co_await readFrame(p.server));
      frames.push_back(co_await readFrame(p.server));
      co_return frames;
    };
    auto [err, d, frames] = co_await (writer() && reader() && server());
    EXPECT_FALSE(err);
    EXPECT_EQ(d.data, "x");
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_TRUE(frames[0].payload == big);
    EXPECT_EQ(frames[1].opcode, 0xa);
    EXPECT_EQ(frames[1].payload, "mid-frame");
  });
}

TEST(Tunnel, CloseRunsTheHandshake) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    auto server = [&]() -> awaitable<ClientFrame> {
      auto f = co_await readFrame(p.server);
      co_await send(p.server, frame(0x82, "discarded") + frame(0x88, f.payload));
      co_return f;
    };
    auto [err, f] = co_await (p.tunnel->close() && server());
    EXPECT_FALSE(err);
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(f.payload, closePayload(1000, ""));
    EXPECT_EQ((co_await readFrame(p.server)).opcode, -1);
    EXPECT_TRUE(co_await p.tunnel->write(std::string_view("late")));
  });
}

TEST(Tunnel, CloseAbortsABlockedRead) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    auto closer = [&]() -> awaitable<Error> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      co_return co_await p.tunnel->close();
    };
    auto start = std::chrono::steady_clock::now();
    auto [d, err] = co_await (drain(*p.tunnel, 100) && closer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(d.error, "websocket: tunnel closed");
    // No close frame: the connection just ends.
    EXPECT_EQ((co_await readFrame(p.server)).opcode, -1);
  });
}

TEST(Tunnel, ConnectionEndWithoutCloseFrameFails) {
  run([]() -> awaitable<void> {
    auto p = co_await connectPeer();
    co_await send(p.server, frame(0x82, "ab"));
    p.server.close();
    auto d = co_await drain(*p.tunnel, 100);
    EXPECT_EQ(d.data, "ab");
    EXPECT_EQ(d.error, "websocket: connection ended without a close frame");
  });
}

}  // namespace
}  // namespace mw::ws
