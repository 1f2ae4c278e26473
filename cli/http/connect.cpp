// Connecting to an origin: TCP, the proxy's CONNECT tunnel, and TLS (tls/client) layered on
// them.
#include "http/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/deadline.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/pool.h"
#include "os/os.h"
#include "tls/client.h"

namespace mw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const asio::ip::tcp::endpoint& e) {
  auto addr = e.address().to_string();
  if (e.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(e.port());
}

awaitable<Result<Stream::Tcp>> connectTcp(const Url& url, Clock::time_point deadline,
                                          WhenShort whenShort) {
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
  for (auto it = endpoints.begin(); it != endpoints.end();) {
    const auto& entry = *it;
    closeQuietly(socket);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), kNoThrow);
    if (guard.fired()) co_return Error("connect " + endpointText(entry.endpoint()) + ": timed out");
    if (ec && os::outOfDescriptors(ec) && whenShort == WhenShort::kCloseIdle) {
      // Idle connections go before this one fails, then the same address again. When this
      // loop had none, the other loops close theirs meanwhile.
      whenShort = WhenShort::kFail;
      if (Pool::closeIdleEverywhere(ioContext()) == 0) {
        asio::steady_timer others(ioContext(), std::chrono::milliseconds(20));
        co_await others.async_wait(kNoThrow);
        if (guard.fired()) co_return Error("connect " + url.authority() + ": timed out");
      }
      continue;
    }
    ++it;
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
                                     Clock::time_point deadline, WhenShort whenShort) {
  if (opener()) co_return opener()(url);
  // TLS to `to` over what is below, as the stream of its layers.
  auto overTls = [&deadline](auto below, const Url& to) -> awaitable<Result<Stream>> {
    auto tls = co_await tls::overTls(std::move(below), to.host, to.authority(), deadline);
    if (!tls) co_return tls.error();
    co_return Stream(std::move(*tls));
  };
  if (!proxy) {
    auto tcp = co_await connectTcp(url, deadline, whenShort);
    if (!tcp) co_return tcp.error();
    if (!url.secure()) co_return Stream(std::move(*tcp));
    co_return co_await overTls(std::move(*tcp), url);
  }
  auto viaProxy = [&](const Error& err) {
    return Error("proxy " + proxy->name + ": " + err.message());
  };
  auto tcp = co_await connectTcp(proxy->url, deadline, whenShort);
  if (!tcp) co_return viaProxy(tcp.error());
  if (!proxy->url.secure()) {
    if (!tunnel) co_return Stream(std::move(*tcp));
    if (auto err = co_await proxyConnect(*tcp, *proxy, url, deadline)) co_return viaProxy(err);
    if (!url.secure()) co_return Stream(std::move(*tcp));
    co_return co_await overTls(std::move(*tcp), url);
  }
  auto toProxy =
      co_await tls::overTls(std::move(*tcp), proxy->url.host, proxy->url.authority(), deadline);
  if (!toProxy) co_return viaProxy(toProxy.error());
  if (!tunnel) co_return Stream(std::move(*toProxy));
  if (auto err = co_await proxyConnect(*toProxy, *proxy, url, deadline)) co_return viaProxy(err);
  if (!url.secure()) co_return Stream(std::move(*toProxy));
  co_return co_await overTls(std::move(*toProxy), url);
}

void openConnectionsWith(std::function<Result<Stream>(const Url&)> f) {
  opener() = std::move(f);
  pool().clear();
}

}  // namespace mw::http
