// A deadline for the operations of one scope: an action (closing the stream they wait on, say)
// that runs when the time comes, unless the deadline is destroyed first.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/context.h"

namespace mw {

// Operations that the action cuts short then fail, and fired() tells a timeout from their
// other failures. Tied to a Context, the deadline is the context's, and cancelling the context
// runs the action too. Use it on its executor's thread only.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& ex, Clock::time_point at,
           std::function<void()> action);
  Deadline(const boost::asio::any_io_executor& ex, const Context& ctx,
           std::function<void()> action);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the action has run.
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool fired = false;
    std::function<void()> action;                   // empty once the deadline is destroyed
    boost::asio::cancellation_signal stopWatching;  // ends the wait for the context's end
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// The earlier of `deadline` and `limit` from now.
inline Deadline::Clock::time_point within(Deadline::Clock::time_point deadline,
                                          Deadline::Clock::duration limit) {
  return std::min(deadline, Deadline::Clock::now() + limit);
}

}  // namespace mw
