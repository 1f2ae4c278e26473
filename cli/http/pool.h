// The keep-alive pool: connections kept open between requests, one pool for each loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/wait_queue.h"
#include "http/stream.h"

namespace mw::http {

// How long a kept-alive connection may wait idle for the next request before it is closed.
inline constexpr std::chrono::seconds kMaxIdleTime{90};
// Connections to one origin and route that a loop keeps open at once, in use or idle. A
// burst of requests (a ticket for each of thousands of forwarded connections) then waits its
// turn on a few connections instead of opening one each.
inline constexpr std::size_t kMaxPerOrigin = 32;
// Idle connections kept across all the loops of the process, and of those, connections opened
// ahead that have not carried a request yet. Beyond the first bound a connection put back is
// closed instead: after a burst, a few stay for the next requests, not a loop's share each.
inline constexpr std::size_t kMaxIdleInProcess = 16;
inline constexpr std::size_t kMaxAheadInProcess = 4;
// How long a connection opened ahead may wait for its first request at most: its server has not
// said yet how long it keeps one.
inline constexpr std::chrono::seconds kMaxAheadIdleTime{15};

// How long a connection that answered with the Keep-Alive header `keepAlive` ("timeout=5,
// max=100", or empty) may wait idle: kMaxIdleTime, or a second less than the timeout that the
// server announces there when that is shorter, so that no request goes out just as the server
// closes the connection. Zero: it is not kept.
Clock::duration idleLimit(std::string_view keepAlive);

// Keep-alive connections by origin and route, one pool for each loop, which owns it: every
// user is a coroutine on that loop's one thread, so nothing here needs a lock. It counts the
// connections of each route, idle or in use, and holds requests beyond kMaxPerOrigin back
// until one is put back or closes. An idle connection is closed when its idle time runs out,
// and as soon as the server closes it or sends anything (between answers it has nothing to
// say), so that none stays open, or half closed, until a next request that may never come.
// Those waits count as the loop's work, which ends anyway: runSync returns once its own task
// is done, and a LoopSet stops its loops.
class Pool : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit Pool(boost::asio::io_context& owner);

  // An idle connection that still looks usable, if there is one.
  std::optional<Stream> take(const std::string& route);
  // Closes every idle connection (a test's server is going away); their places come free.
  void clear();
  // Descriptors have run short: closes the idle connections of every loop's pool, the calling
  // loop's (`here`) at once, the others' on their own threads soon after. Returns how many of
  // `here` were closed.
  static std::size_t closeIdleEverywhere(boost::asio::io_context& here);
  // Counts a new connection of `route`; false when it has as many as it may.
  bool reserve(const std::string& route);
  // A connection of `route` that was taken or reserved has closed.
  void release(const std::string& route);
  // Keeps a connection of `route` that was taken or reserved for the next request, for up to
  // `idleFor`; `ahead`: it was opened ahead and carried no request yet. When the process keeps
  // kMaxIdleInProcess already, it is closed instead, and its place comes free.
  void put(const std::string& route, Stream stream, Clock::duration idleFor, bool ahead = false);
  // Whether `route` has an idle connection here.
  bool holdsIdle(const std::string& route) const;
  // Connections opened ahead and idle, across the process.
  static std::size_t aheadInProcess();
  // Idle connections kept, of every route; read from any thread.
  std::size_t idleCount() const { return idleCount_.load(std::memory_order_relaxed); }
  // How long the last connection of `route` put back could wait idle: what its server allows.
  Clock::duration idleFor(const std::string& route) const;
  // Waits until a connection of `route` is put back or closes; false when `deadline` came
  // first.
  boost::asio::awaitable<bool> waitFor(const std::string& route, Clock::time_point deadline);

 private:
  struct Idle {
    Idle(Stream s, boost::asio::steady_timer t, std::uint64_t n, bool a)
        : stream(std::move(s)), expiry(std::move(t)), serial(n), ahead(a) {}
    Stream stream;
    boost::asio::steady_timer expiry;
    std::uint64_t serial;  // its own, so that a wait that ends late finds it gone
    bool ahead;
  };
  // An idle entry leaves the counts (before it leaves its list).
  void forget(const Idle& entry);
  void wakeOne(const std::string& route);
  // Where idle connection `serial` of `route` is kept; nullopt once it was taken or closed.
  std::optional<std::list<Idle>::iterator> find(const std::string& route, std::uint64_t serial);
  // Closes idle connection `entry` of `route`, which ends its waits; its place comes free.
  void drop(const std::string& route, std::list<Idle>::iterator entry);
  // Waits until the server sends anything on idle connection `entry` of `route`, or closes it,
  // and closes it then. A wake-up that finds nothing to read waits again: the loop may report
  // bytes that a read took before the wait began.
  void watch(const std::string& route, Idle& entry);
  // An idle connection has nothing to say; a closed one reads as end of file, and one with
  // stray bytes (data, a TLS close alert) is no use either.
  static bool quiet(Stream& stream);
  // Closes this pool's idle connections; their places come free, and waiting requests wake.
  void closeIdle();
  // The loop is going away: its connections go first.
  void shutdown() override;

  boost::asio::io_context& loop_;
  std::map<std::string, std::list<Idle>> idle_;
  std::map<std::string, std::size_t> open_;
  std::map<std::string, Clock::duration> idleFor_;
  std::map<std::string, WaitQueue> waiting_;
  std::uint64_t lastSerial_ = 0;
  std::atomic<std::size_t> idleCount_{0};
};

// The calling thread's loop's pool.
Pool& pool();

// How many idle connections `loop`'s pool holds, of every route; from any thread.
std::size_t idleConnections(boost::asio::io_context& loop);

}  // namespace mw::http
