#include "core/context.h"

namespace mw {

Context::Context() : state_(std::make_shared<State>()) {}

Context::Context(Clock::duration timeout) : Context() { state_->deadline = Clock::now() + timeout; }

void Context::cancel() { state_->cancelled.set(); }

Error Context::err() const {
  if (state_->cancelled.isSet()) return Error("cancelled");
  if (Clock::now() >= state_->deadline) return Error("deadline exceeded");
  return {};
}

Context::Clock::time_point Context::deadline() const { return state_->deadline; }

// The wait holds the state, which the context's copies may all have let go of by its end.
boost::asio::awaitable<void> Context::cancelled() const { return waitCancelled(state_); }

boost::asio::awaitable<void> Context::waitCancelled(std::shared_ptr<State> state) {
  co_await state->cancelled.wait();
}

}  // namespace mw
