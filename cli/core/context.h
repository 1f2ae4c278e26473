// A cancellation context: it ends at its deadline or when cancelled, whichever comes first.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/signal.h"

namespace mw {

// Copies share one state. Use it on the event loop's thread only.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context without a deadline, ended only by cancel().
  Context();
  // A context that ends `timeout` from now.
  explicit Context(Clock::duration timeout);

  void cancel();
  // Why the context has ended; no error while it goes on.
  Error err() const;
  Clock::time_point deadline() const;
  // Returns once cancel() has been called, at once if it has been already; or when the wait
  // itself is cancelled (through its cancellation slot). Not at the deadline.
  boost::asio::awaitable<void> cancelled() const;

 private:
  struct State {
    Clock::time_point deadline = Clock::time_point::max();
    Signal cancelled;
  };
  static boost::asio::awaitable<void> waitCancelled(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace mw
