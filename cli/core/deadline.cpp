#include "core/deadline.h"

#include <algorithm>

namespace mw {

Deadline::Deadline(const boost::asio::any_io_executor& ex, Clock::time_point at,
                   std::function<void()> action)
    : state_(std::make_shared<State>()), timer_(ex, at) {
  state_->action = std::move(action);
  // The timer ends early only when cancelled: by the destructor, which empties the action
  // first, or by the context, whose end runs it.
  timer_.async_wait([s = state_](boost::system::error_code) {
    if (!s->action) return;
    s->fired = true;
    s->action();
  });
}

Deadline::Deadline(const boost::asio::any_io_executor& ex, const Context& ctx,
                   std::function<void()> action)
    : Deadline(ex, ctx.deadline(), std::move(action)) {
  ctx_ = ctx.state();
  ctx_->watchers.push_back(&timer_);
  if (ctx_->cancelled) timer_.cancel();
}

Deadline::~Deadline() {
  state_->action = nullptr;  // what it refers to is going away
  if (ctx_) std::erase(ctx_->watchers, &timer_);
  timer_.cancel();
}

}  // namespace mw
