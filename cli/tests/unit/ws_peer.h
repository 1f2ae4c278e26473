// A hand-driven WebSocket server end for tests: frames written and read byte by byte over a
// real loopback connection, and a tunnel drained to its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/loop.h"
#include "ws/tunnel.h"

namespace mw::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
using ws::Tunnel;

// A server frame (unmasked) with first byte `b0`.
inline std::string frame(int b0, std::string_view payload) {
  std::string f(1, static_cast<char>(b0));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  return f + std::string(payload);
}

inline std::string closePayload(int code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p + std::string(reason);
}

struct ClientFrame {
  int opcode = -1;  // -1: the connection ended instead
  bool fin = false, masked = false;
  int rsv = 0;
  std::string payload;
  std::string maskKey;
};

// One frame as the client sent it, unmasked.
inline awaitable<ClientFrame> readFrame(tcp::socket& s) {
  ClientFrame f;
  unsigned char h[2];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), kAsTuple);
  if (ec) co_return f;
  f.opcode = h[0] & 0xf;
  f.fin = h[0] & 0x80;
  f.rsv = (h[0] >> 4) & 7;
  f.masked = h[1] & 0x80;
  std::uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    std::size_t k = len == 126 ? 2 : 8;
    std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(ext, k), kAsTuple);
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = len << 8 | ext[i];
  }
  f.maskKey.resize(f.masked ? 4 : 0);
  if (f.masked) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(f.maskKey), kAsTuple);
  f.payload.resize(len);
  std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(f.payload), kAsTuple);
  for (std::size_t i = 0; i < len && f.masked; ++i) f.payload[i] ^= f.maskKey[i % 4];
  co_return f;
}

inline awaitable<void> send(tcp::socket& s, std::string_view bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), kAsTuple);
}

// Reads the tunnel into a string until end of stream or an error.
struct Drained {
  std::string data;
  std::vector<std::size_t> pieces;
  std::string error;  // empty at end of stream
};

inline awaitable<Drained> drain(Tunnel& t, std::size_t bufSize, std::size_t maxReads = SIZE_MAX) {
  Drained d;
  std::vector<char> buf(bufSize);
  for (std::size_t i = 0; i < maxReads; ++i) {
    auto r = co_await t.read(buf);
    if (!r) {
      d.error = r.error().message();
      break;
    }
    if (*r == 0) break;
    d.pieces.push_back(*r);
    d.data.append(buf.data(), *r);
  }
  co_return d;
}

template <class F>
void run(F body) {
  runSync([&]() -> awaitable<int> {
    co_await body();
    co_return 0;
  }());
}

}  // namespace mw::test
