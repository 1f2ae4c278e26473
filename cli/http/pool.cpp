/*
 * Parks idle connections for reuse, per event loop and route, and limits how many a route has open
 * and how many idle ones the process keeps. A route's count covers connections in use and idle
 * ones: reserve takes a slot, put parks a connection without giving the slot up, take hands both
 * out again, and release frees the slot and wakes a waiter. A parked connection is dropped when
 * its timer expires or its read wait finds it no longer quiet. Loops share just the atomics and
 * the mutex-guarded set of pools.
 */
#include "http/pool.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>

#include "core/loop.h"
#include "core/text.h"

namespace mw::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
std::atomic<std::size_t> idleInProcess{0}, aheadIdleInProcess{0};

// Every loop's pool, from its making until its loop goes away, for closeIdleEverywhere.
std::mutex poolsMutex;
std::set<Pool*> pools;
}  // namespace

Pool::Pool(asio::io_context& owner) : service(owner), loop_(owner) {
  std::lock_guard lock(poolsMutex);
  pools.insert(this);
}

void Pool::shutdown() {
  {
    std::lock_guard lock(poolsMutex);
    pools.erase(this);
  }
  clear();
}

// The result counts `here` alone, since other loops close theirs in posted handlers that may run
// later. Holding the mutex throughout keeps a listed pool from leaving the set, so its loop still
// exists when the handler is posted.
std::size_t Pool::closeIdleEverywhere(asio::io_context& here) {
  std::size_t closed = 0;
  std::lock_guard lock(poolsMutex);
  for (Pool* p : pools) {
    if (&p->loop_ == &here) {
      closed = p->idleCount();
      p->closeIdle();
    } else {
      // A loop that goes away first destroys the handler unrun, and its pool leaves the set
      // before that.
      asio::post(p->loop_, [p] { p->closeIdle(); });
    }
  }
  return closed;
}

void Pool::closeIdle() {
  // drop erases from the list but leaves the route's map entry, so this iteration stays valid;
  // that is why holdsIdle also tests for an empty list.
  for (auto& [route, list] : idle_) {
    while (!list.empty()) drop(route, list.begin());
  }
}

void Pool::forget(const Idle& entry) {
  idleCount_.fetch_sub(1, std::memory_order_relaxed);
  idleInProcess.fetch_sub(1, std::memory_order_relaxed);
  if (entry.ahead) aheadIdleInProcess.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t Pool::aheadInProcess() { return aheadIdleInProcess.load(std::memory_order_relaxed); }

bool Pool::holdsIdle(const std::string& route) const {
  auto it = idle_.find(route);
  return it != idle_.end() && !it->second.empty();
}

std::optional<Stream> Pool::take(const std::string& route) {
  auto it = idle_.find(route);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  while (!list.empty()) {
    Idle& entry = list.back();
    // The expiry is checked here as well because the timer may be due while its handler has not
    // run yet.
    const bool usable = Clock::now() < entry.expiry.expiry() && quiet(entry.stream);
    entry.expiry.cancel();
    error_code ignored;
    // Ends the read wait from watch, which must not linger on a socket about to be lent out. A
    // handler already queued finds no entry with its serial and does nothing.
    entry.stream.tcp().cancel(ignored);
    std::optional<Stream> stream;
    if (usable) {
      stream.emplace(std::move(entry.stream));
    } else {
      entry.stream.close();
    }
    forget(entry);
    list.pop_back();
    if (stream) return stream;
    // A dead connection gives its slot back; one handed out above keeps it, so the caller must not
    // reserve again.
    release(route);
  }
  return std::nullopt;
}

void Pool::clear() {
  for (auto& [route, list] : idle_) {
    open_[route] -= list.size();
    for (auto& entry : list) {
      forget(entry);
      entry.stream.close();
    }
  }
  idle_.clear();
}

bool Pool::reserve(const std::string& route) {
  auto& count = open_[route];
  if (count >= kMaxPerOrigin) return false;
  ++count;
  return true;
}

void Pool::release(const std::string& route) {
  --open_[route];
  wakeOne(route);
}

void Pool::put(const std::string& route, Stream stream, Clock::duration idleFor, bool ahead) {
  if (!ahead) idleFor_[route] = idleFor;
  // Adding first and testing the old value stops loops on several threads from passing the cap
  // together: with one place left, the first sees the cap minus one and stays, the next sees the
  // cap and undoes its addition.
  if (idleInProcess.fetch_add(1, std::memory_order_relaxed) >= kMaxIdleInProcess) {
    idleInProcess.fetch_sub(1, std::memory_order_relaxed);
    stream.close();
    release(route);
    return;
  }
  const std::uint64_t serial = ++lastSerial_;
  auto& entry = idle_[route].emplace_back(std::move(stream), asio::steady_timer(loop_, idleFor),
                                          serial, ahead);
  idleCount_.fetch_add(1, std::memory_order_relaxed);
  if (ahead) aheadIdleInProcess.fetch_add(1, std::memory_order_relaxed);
  entry.expiry.async_wait([this, route, serial](error_code ec) {
    if (auto at = find(route, serial); at && !ec) drop(route, *at);
  });
  watch(route, entry);
  wakeOne(route);
}

Clock::duration Pool::idleFor(const std::string& route) const {
  auto it = idleFor_.find(route);
  return it == idleFor_.end() ? kMaxIdleTime : it->second;
}

// Being woken hands over neither a connection nor a slot, so the caller has to try for one again.
asio::awaitable<bool> Pool::waitFor(const std::string& route, Clock::time_point deadline) {
  co_return co_await waiting_[route].wait(deadline);
}

void Pool::wakeOne(const std::string& route) {
  auto it = waiting_.find(route);
  if (it != waiting_.end()) it->second.wakeOne();
}

std::optional<std::list<Pool::Idle>::iterator> Pool::find(const std::string& route,
                                                          std::uint64_t serial) {
  auto it = idle_.find(route);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  auto entry =
      std::find_if(list.begin(), list.end(), [&](const Idle& e) { return e.serial == serial; });
  if (entry == list.end()) return std::nullopt;
  return entry;
}

void Pool::drop(const std::string& route, std::list<Idle>::iterator entry) {
  forget(*entry);
  entry->stream.close();
  idle_[route].erase(entry);
  release(route);
}

void Pool::watch(const std::string& route, Idle& entry) {
  auto woken = [this, route, serial = entry.serial](error_code ec) {
    auto at = find(route, serial);
    if (!at || ec == asio::error::operation_aborted) return;
    // The wait fires once, so it is set up again when the socket was readable merely because of
    // records without data, which quiet has taken in.
    if (!ec && quiet((*at)->stream)) return watch(route, **at);
    drop(route, *at);
  };
  entry.stream.tcp().async_wait(Stream::Tcp::wait_read, std::move(woken));
}

bool Pool::quiet(Stream& stream) {
  // Over TLS straight on TCP, records that carry no data are taken in first: the session
  // tickets of a TLS 1.3 server come after the handshake, so on a connection opened ahead they
  // arrive while it waits for its first request. Data, an alert or the end still make it no use.
  char first;
  if (stream.tryRead({&first, 1}) != 0) return false;
  if (stream.nextReadWouldWait()) return true;
  auto& socket = stream.tcp();
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  // Would-block means open and silent; success means unasked-for data, and end of file a closed
  // peer. This is worked out before ec is overwritten below.
  bool idle = ec == asio::error::would_block && stream.buffered() == 0;
  socket.non_blocking(false, ec);
  return idle;
}

Pool& pool() { return asio::use_service<Pool>(ioContext()); }

std::size_t idleConnections(asio::io_context& loop) {
  // Tested first because use_service would create a pool just to count nothing.
  return asio::has_service<Pool>(loop) ? asio::use_service<Pool>(loop).idleCount() : 0;
}

Clock::duration idleLimit(std::string_view keepAlive) {
  for (std::size_t start = 0; start <= keepAlive.size();) {
    const auto end = std::min(keepAlive.find(',', start), keepAlive.size());
    const auto param = keepAlive.substr(start, end - start);
    start = end + 1;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || asciiLower(trimSpace(param.substr(0, eq))) != "timeout") {
      continue;
    }
    auto value = trimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) break;
    std::chrono::seconds::rep seconds = 0;
    // Clamping at every digit keeps a long number from overflowing: "timeout=120" goes 1, 12, 91
    // and gives 90 seconds, while "timeout=5" gives 4.
    for (char c : value) seconds = std::min(seconds * 10 + (c - '0'), kMaxIdleTime.count() + 1);
    if (seconds <= 1) return Clock::duration::zero();
    return std::min<Clock::duration>(kMaxIdleTime, std::chrono::seconds(seconds - 1));
  }
  return kMaxIdleTime;
}

}  // namespace mw::http
