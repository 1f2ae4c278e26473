#include "core/deadline.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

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
  // The context's end cancels the timer while the deadline lives, and its handler then runs the
  // action. The destructor ends this wait.
  boost::asio::co_spawn(
      ex, ctx.cancelled(),
      boost::asio::bind_cancellation_slot(state_->stopWatching.slot(),
                                          [s = state_, timer = &timer_](std::exception_ptr) {
                                            if (s->action) timer->cancel();
                                          }));
}

Deadline::~Deadline() {
  state_->action = nullptr;  // what it refers to is going away
  state_->stopWatching.emit(boost::asio::cancellation_type::terminal);
  timer_.cancel();
}

}  // namespace mw
