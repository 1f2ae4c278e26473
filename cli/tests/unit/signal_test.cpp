// The wake-up of one loop: set() wakes every wait under way and lets later ones through until
// reset(); a wait cancelled through its slot ends with the signal still unset.
#include "core/signal.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

#include "core/loop.h"

namespace mw {
namespace {

namespace asio = boost::asio;

// Lets everything that is ready on the loop run.
asio::awaitable<void> settle() {
  for (int i = 0; i < 4; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> waitAndNote(Signal& signal, std::string& log, std::string name) {
  co_await signal.wait();
  log += name;
}

asio::awaitable<std::string> setAndReset() {
  auto ex = co_await asio::this_coro::executor;
  Signal signal;
  std::string log;
  asio::co_spawn(ex, waitAndNote(signal, log, "a"), asio::detached);
  asio::co_spawn(ex, waitAndNote(signal, log, "b"), asio::detached);
  co_await settle();
  log += "|";
  signal.set();
  co_await settle();
  log += "|";
  co_await waitAndNote(signal, log, "c");  // set already: at once
  signal.reset();
  asio::co_spawn(ex, waitAndNote(signal, log, "d"), asio::detached);
  co_await settle();
  log += "|";
  signal.set();
  co_await settle();
  co_return log;
}

TEST(Signal, SetWakesEveryWaitAndLetsLaterOnesThroughUntilReset) {
  EXPECT_EQ(runSync(setAndReset()), "|ab|c|d");
}

asio::awaitable<std::string> cancelledWait() {
  auto ex = co_await asio::this_coro::executor;
  Signal signal;
  asio::cancellation_signal stop;
  std::string log;
  asio::co_spawn(
      ex, waitAndNote(signal, log, "woken"),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { log += "ended"; }));
  co_await settle();
  stop.emit(asio::cancellation_type::terminal);
  co_await settle();
  log += signal.isSet() ? " set" : " unset";
  co_return log;
}

TEST(Signal, AWaitCancelledThroughItsSlotEndsWithTheSignalUnset) {
  EXPECT_EQ(runSync(cancelledWait()), "wokenended unset");
}

}  // namespace
}  // namespace mw
