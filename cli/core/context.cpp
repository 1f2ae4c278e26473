#include "core/context.h"

namespace mw {

Context::Context() : state_(std::make_shared<State>()) {}

Context::Context(Clock::duration timeout) : Context() { state_->deadline = Clock::now() + timeout; }

void Context::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  for (auto* t : state_->watchers) t->cancel();
}

Error Context::err() const {
  if (state_->cancelled) return Error("cancelled");
  if (Clock::now() >= state_->deadline) return Error("deadline exceeded");
  return {};
}

Context::Clock::time_point Context::deadline() const { return state_->deadline; }

}  // namespace mw
