// A mutex for the coroutines of one loop: a task that finds it held waits its turn, in the
// order they came, without blocking the thread.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/wait_queue.h"

namespace mw {

class AsyncLock {
 public:
  boost::asio::awaitable<void> lock() {
    while (held_) co_await waiting_.wait(std::chrono::steady_clock::time_point::max());
    held_ = true;
  }
  bool held() const { return held_; }
  void unlock() {
    held_ = false;
    waiting_.wakeOne();
  }

 private:
  bool held_ = false;
  WaitQueue waiting_;
};

}  // namespace mw
