// The keep-alive pool, against a small HTTP/1.1 server on loopback running on the same loop,
// and how long an idle connection is kept.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/loop.h"
#include "http/client.h"
#include "http/pool.h"

namespace mw::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Answers every request with 200 and a small body; optionally hangs up after each answer
// without saying so, as a server that drops idle connections does.
class Server {
 public:
  explicit Server(bool hangUp)
      : hangUp_(hangUp), acceptor_(ioContext(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioContext(), accept(), asio::detached);
  }
  ~Server() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x";
  }
  int connections = 0;
  int requests = 0;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      ++connections;
      asio::co_spawn(ioContext(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string in;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", kNoThrow);
      if (ec) co_return;
      in.erase(0, n);
      std::string body = "{\"n\":" + std::to_string(++requests) + "}";
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
      if (hangUp_) co_return;
    }
  }
  bool hangUp_;
  tcp::acceptor acceptor_;
};

// Sends `count` requests at once and returns how many succeeded with status 200.
asio::awaitable<int> sendAtOnce(std::string url, int count) {
  int ok = 0, done = 0;
  asio::steady_timer finished(ioContext(), Clock::time_point::max());
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        ioContext(),
        [&]() -> asio::awaitable<void> {
          Request request{"GET", url, {}, std::nullopt};  // named: g++ 12 frees a
                                                          // temporary here twice
          auto r = co_await send(std::move(request), Limits{});
          if (r.ok() && r->status == 200) ++ok;
          if (++done == count) finished.cancel();
        },
        asio::detached);
  }
  co_await finished.async_wait(kNoThrow);
  co_return ok;
}

TEST(Pool, ConcurrentRequestsThenReuse) {
  Server server(false);
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 16)), 16);
  EXPECT_EQ(server.connections, 16);
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 16)), 16);
  EXPECT_EQ(server.connections, 16);  // every second-round request found an idle connection
  EXPECT_EQ(server.requests, 32);
}

TEST(Pool, AfterABurstAFewStayIdleForTheWholeProcess) {
  pool().clear();  // what earlier tests left
  Server server(false);
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 24)), 24);
  EXPECT_EQ(pool().idleCount(), kMaxIdleInProcess);  // the rest were closed as they came back
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 24)), 24);
  EXPECT_EQ(server.connections, 24 + 24 - static_cast<int>(kMaxIdleInProcess));
  pool().clear();
}

TEST(Pool, ABurstWaitsForItsTurnOnAFewConnections) {
  Server server(false);
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 100)), 100);
  EXPECT_EQ(server.connections, 32);
  EXPECT_EQ(server.requests, 100);
}

// The body of a GET, or the error's message.
asio::awaitable<std::string> get(std::string url) {
  Request request{"GET", std::move(url), {}, std::nullopt};
  auto r = co_await send(std::move(request), Limits{});
  co_return r.ok() ? r->body : r.error().message();
}

TEST(Pool, ConnectionClosedWhileIdleIsNotUsed) {
  Server server(true);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(runSync(get(server.url())), "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server.connections, 3);
}

TEST(Pool, AConnectionTheServerClosedLeavesTheCount) {
  pool().clear();
  Server server(true);
  EXPECT_EQ(runSync(get(server.url())), "{\"n\":1}");
  // The server's hang-up closes the idle connection soon after the answer.
  const std::size_t after = runSync([]() -> asio::awaitable<std::size_t> {
    asio::steady_timer tick(ioContext());
    for (int i = 0; i < 500 && pool().idleCount() == 1; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(kNoThrow);
    }
    co_return pool().idleCount();
  }());
  EXPECT_EQ(after, 0u);
}

TEST(Pool, DescriptorsShortCloseTheIdleConnectionsAndFreeTheirPlaces) {
  pool().clear();
  Server server(false);
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 4)), 4);
  EXPECT_EQ(pool().idleCount(), 4u);
  EXPECT_EQ(Pool::closeIdleEverywhere(ioContext()), 4u);
  EXPECT_EQ(pool().idleCount(), 0u);
  // All 32 places of the route are free again: a burst gets them without waiting for the
  // closed ones.
  EXPECT_EQ(runSync(sendAtOnce(server.url(), 32)), 32);
  EXPECT_EQ(server.connections, 4 + 32);
  pool().clear();
}

TEST(IdleLimit, AtMostNinetySecondsAndASecondShortOfTheServers) {
  using std::chrono::seconds;
  struct Case {
    std::string keepAlive;
    Clock::duration limit;
  } cases[] = {
      {"", kMaxIdleTime},
      {"max=100", kMaxIdleTime},
      {"timeout=5, max=100", seconds(4)},
      {"max=100,Timeout = 30", seconds(29)},
      {"timeout=\"10\"", seconds(9)},
      {"timeout=90", seconds(89)},
      {"timeout=91", kMaxIdleTime},
      {"timeout=99999999999999999999", kMaxIdleTime},
      {"timeout=1", Clock::duration::zero()},  // it is not worth keeping
      {"timeout=0", Clock::duration::zero()},
      // what does not read as a number of seconds says nothing
      {"timeout=", kMaxIdleTime},
      {"timeout=5s", kMaxIdleTime},
      {"timeout=-5", kMaxIdleTime},
      {"timeouts=5", kMaxIdleTime},
  };
  for (const auto& c : cases) EXPECT_EQ(idleLimit(c.keepAlive), c.limit) << c.keepAlive;
}

}  // namespace
}  // namespace mw::http
