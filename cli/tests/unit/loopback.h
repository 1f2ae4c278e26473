// A connected pair of TCP sockets on loopback, for tests that drive a real peer.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mw::test {

struct SocketPair {
  boost::asio::ip::tcp::socket server;
  boost::asio::ip::tcp::socket client;
};

// Both ends with Nagle off, as mw and the local service run theirs.
inline boost::asio::awaitable<SocketPair> loopbackPair() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  co_return SocketPair{std::move(server), std::move(client)};
}

}  // namespace mw::test
