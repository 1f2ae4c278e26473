// The one deadline type: its action ends what waits on it, at its time or when its context
// ends, and never once the deadline is gone.
#include "core/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/loop.h"

namespace mw {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How a wait that only the deadline's action ends is bounded.
enum class Bound { kPastTime, kEndedContext, kContextCancelledDuringTheWait, kCancelledContext };

// Waits on a timer that only the deadline's action is to end (at the latest it ends by itself
// after 10 s, unfired), bounded as `bound` says; whether the deadline fired.
asio::awaitable<bool> boundedWait(Bound bound) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer blocked(ex, Clock::now() + std::chrono::seconds(10));
  auto end = [&] { blocked.cancel(); };
  Context ctx = bound == Bound::kEndedContext ? Context(std::chrono::seconds(0)) : Context();
  std::optional<Deadline> deadline;
  if (bound == Bound::kPastTime) {
    deadline.emplace(ex, Clock::now(), end);
  } else {
    if (bound == Bound::kCancelledContext) ctx.cancel();
    deadline.emplace(ex, ctx, end);
    if (bound == Bound::kContextCancelledDuringTheWait) {
      asio::post(ex, [ctx]() mutable { ctx.cancel(); });
    }
  }
  co_await blocked.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return deadline->fired();
}

TEST(Deadline, ItsActionEndsTheWait) {
  for (Bound bound : {Bound::kPastTime, Bound::kEndedContext, Bound::kContextCancelledDuringTheWait,
                      Bound::kCancelledContext}) {
    EXPECT_TRUE(runSync(boundedWait(bound))) << static_cast<int>(bound);
  }
}

// A deadline destroyed before its time came, its timer's handler still queued, never acts.
asio::awaitable<std::string> destroyedFirst() {
  auto ex = co_await asio::this_coro::executor;
  std::string ran;
  Context ctx;
  {
    Deadline byTime(ex, Clock::now(), [&] { ran += "time "; });
    Deadline byContext(ex, ctx, [&] { ran += "context "; });
  }
  ctx.cancel();
  // Every handler queued so far runs before this.
  co_await asio::post(ex, asio::use_awaitable);
  asio::steady_timer later(ex, Clock::now());
  co_await later.async_wait(asio::use_awaitable);
  co_return ran;
}

TEST(Deadline, DestroyedFirstNeverActs) { EXPECT_EQ(runSync(destroyedFirst()), ""); }

}  // namespace
}  // namespace mw
