// A wake-up that coroutines of one loop give each other (not a signal of the system): one sets
// it, the others wait for it. No lock: all of them are on that loop.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mw {

class Signal {
 public:
  // The loop is the first waiter's.
  Signal() = default;
  // On the loop of `ex`. Then a wait before set() costs no coroutine frame of its own, which
  // matters where one lasts as long as a connection.
  explicit Signal(const boost::asio::any_io_executor& ex)
      : timer_(std::in_place, ex, std::chrono::steady_clock::time_point::max()) {}

  // Wakes every wait under way, and every later one returns at once, until reset().
  void set() {
    set_ = true;
    if (timer_) timer_->cancel();
  }
  bool isSet() const { return set_; }
  // From now on a wait waits for the next set().
  void reset() { set_ = false; }

  // Returns once set() has been called, at once if it has been already; or when the wait
  // itself is cancelled (through its cancellation slot).
  boost::asio::awaitable<void> wait() {
    if (set_ || !timer_) return waitFirst();
    return timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, outcome()));
  }

 private:
  boost::asio::awaitable<void> waitFirst() {
    if (set_) co_return;
    if (!timer_) {
      timer_.emplace(co_await boost::asio::this_coro::executor,
                     std::chrono::steady_clock::time_point::max());
    }
    co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Where a wait's outcome goes, unread: the timer never expires, so a wait only ends by set()
  // or by its cancellation. Of the thread, so that it outlives any signal.
  static boost::system::error_code& outcome() {
    thread_local boost::system::error_code ec;
    return ec;
  }

  // Never expires: set() cancels what waits on it.
  std::optional<boost::asio::steady_timer> timer_;
  bool set_ = false;
};

}  // namespace mw
