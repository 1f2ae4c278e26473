// Coroutines of one loop waiting, in the order they came, for something another coroutine on
// the same loop gives back (a connection, a turn). No lock: every user is on that loop.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <list>

#include "core/scope_exit.h"

namespace mw {

class WaitQueue {
 public:
  // Waits until wakeOne() picks this waiter, or until `deadline`; true when picked.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::time_point deadline) {
    Waiter waiter{boost::asio::steady_timer(co_await boost::asio::this_coro::executor, deadline)};
    // Queued while it waits, however its wait ends.
    const auto at = queue_.insert(queue_.end(), &waiter);
    ScopeExit queued([&] {
      if (!waiter.woken) queue_.erase(at);
    });
    co_await waiter.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return waiter.woken;
  }

  // Wakes the one that has waited longest; false when none waits.
  bool wakeOne() {
    if (queue_.empty()) return false;
    Waiter* first = queue_.front();
    queue_.pop_front();
    first->woken = true;
    first->timer.cancel();
    return true;
  }

 private:
  struct Waiter {
    boost::asio::steady_timer timer;
    bool woken = false;  // and so no longer queued
  };

  std::list<Waiter*> queue_;
};

}  // namespace mw
