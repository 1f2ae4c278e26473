// A wake-up that coroutines of one loop give each other (not a signal of the system): one sets
// it, the others wait for it. No lock: all of them are on that loop.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mw {

class Signal {
 public:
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
    if (set_) co_return;
    if (!timer_) {
      timer_.emplace(co_await boost::asio::this_coro::executor,
                     std::chrono::steady_clock::time_point::max());
    }
    co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  // Never expires: set() cancels what waits on it. Made by the first wait, on its loop.
  std::optional<boost::asio::steady_timer> timer_;
  bool set_ = false;
};

}  // namespace mw
