// The wake-up of one loop, its loop given or taken from its first wait: set() wakes every wait
// under way and lets later ones through until reset(); a wait cancelled through its slot ends
// with the signal still unset.
#include "core/signal.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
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

asio::awaitable<std::string> setAndReset(bool loopGiven) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Signal> made;
  Signal& signal = loopGiven ? made.emplace(ex) : made.emplace();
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
  for (bool loopGiven : {false, true}) {
    EXPECT_EQ(runSync(setAndReset(loopGiven)), "|ab|c|d") << loopGiven;
  }
}

// With its loop given or not: its first wait makes its timer then.
asio::awaitable<std::string> cancelledWait(bool loopGiven) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Signal> made;
  Signal& signal = loopGiven ? made.emplace(ex) : made.emplace();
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
  for (bool loopGiven : {false, true}) {
    EXPECT_EQ(runSync(cancelledWait(loopGiven)), "wokenended unset") << loopGiven;
  }
}

}  // namespace
}  // namespace mw
