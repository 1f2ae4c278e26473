// A cancellation context: it ends at its deadline or when cancelled, whichever comes first.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/error.h"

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

  struct State {
    Clock::time_point deadline = Clock::time_point::max();
    bool cancelled = false;
    std::vector<boost::asio::steady_timer*> watchers;  // woken by cancel()
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mw
