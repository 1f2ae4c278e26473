// The loops of a LoopSet: each on a thread of its own and current there, leases spreading work
// over them, and what is left on them going away with the set.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/loop.h"

namespace mw {
namespace {

namespace asio = boost::asio;

// Runs `f` on `loop` and waits for its result.
template <class F>
auto on(asio::io_context& loop, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(loop, [&] { task(); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the loop did not run the task";
    std::abort();  // the task still refers to this frame
  }
  return result.get();
}

TEST(LoopSet, EachLoopRunsOnAThreadOfItsOwnAndIsCurrentThere) {
  LoopSet loops(3);
  std::vector<LoopSet::Lease> leases;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    auto& loop = leases.emplace_back(loops.leastLoaded()).loop();
    auto [thread, current] =
        on(loop, [] { return std::pair(std::this_thread::get_id(), &ioContext()); });
    EXPECT_EQ(current, &loop);
    threads.insert(thread);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_NE(&ioContext(), &leases[0].loop());  // this thread's loop is still the main one
}

TEST(LoopSet, LeasesGoToTheLeastLoadedLoop) {
  LoopSet loops(2);
  EXPECT_EQ(loops.size(), 2u);
  auto a = loops.leastLoaded();
  auto b = loops.leastLoaded();
  EXPECT_NE(&a.loop(), &b.loop());
  auto c = loops.leastLoaded();
  auto d = loops.leastLoaded();
  EXPECT_NE(&c.loop(), &d.loop());
  asio::io_context& freed = c.loop();
  { auto moved = std::move(c); }  // ends the lease once; the moved-from one counts no more
  auto e = loops.leastLoaded();
  EXPECT_EQ(&e.loop(), &freed);
  auto f = loops.leastLoaded();
  auto g = loops.leastLoaded();
  EXPECT_NE(&f.loop(), &g.loop());
}

TEST(LoopSet, AmongEqualsAPreferredLoopGoesFirst) {
  LoopSet loops(3);
  asio::io_context* warm = nullptr;
  auto isWarm = [&](asio::io_context& io) -> std::size_t { return &io == warm ? 1 : 0; };
  {
    auto probe = loops.leastLoaded();
    auto next = loops.leastLoaded();
    warm = &next.loop();
  }
  // However the turn goes, the preferred loop takes each lease while none holds fewer.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(&loops.leastLoaded(isWarm).loop(), warm);
  // And with one lease more than the least busy (a tunnel still closing), still.
  auto held = loops.leastLoaded(isWarm);
  ASSERT_EQ(&held.loop(), warm);
  auto again = loops.leastLoaded(isWarm);
  ASSERT_EQ(&again.loop(), warm);
  // Not with two more: the others take the next two, one each.
  auto b = loops.leastLoaded(isWarm);
  auto c = loops.leastLoaded(isWarm);
  EXPECT_NE(&b.loop(), warm);
  EXPECT_NE(&c.loop(), warm);
  EXPECT_NE(&b.loop(), &c.loop());
}

TEST(LoopSet, AtLeastOneLoop) {
  LoopSet loops(0);
  EXPECT_EQ(loops.size(), 1u);
  auto lease = loops.leastLoaded();
  EXPECT_EQ(on(lease.loop(), [] { return 7; }), 7);
}

// Destroying the set stops a task that waits forever and releases what it holds, its lease
// among them, after the loops' threads have ended.
TEST(LoopSet, DestroyingTheSetEndsWhatIsLeftOnIt) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    LoopSet loops(2);
    for (int i = 0; i < 4; ++i) {
      auto lease = loops.leastLoaded();
      auto& loop = lease.loop();
      asio::co_spawn(
          loop,
          [](LoopSet::Lease, std::shared_ptr<int>) -> asio::awaitable<void> {
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       std::chrono::steady_clock::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
          }(std::move(lease), held),
          asio::detached);
    }
    held.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// A task that waits forever on `loop`, holding `held`.
void waitForever(asio::io_context& loop, std::shared_ptr<int> held) {
  asio::co_spawn(
      loop,
      [](std::shared_ptr<int>) -> asio::awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
      }(std::move(held)),
      asio::detached);
}

// Renewing ends what is left on each loop that holds no lease, and nothing on the others; the
// renewed loops take work as before, each on a thread of its own and current there.
TEST(LoopSet, RenewingEndsWhatIsLeftOnLoopsWithoutLeases) {
  LoopSet loops(2);
  auto busy = loops.leastLoaded();
  auto idle = std::make_optional(loops.leastLoaded());
  ASSERT_NE(&busy.loop(), &idle->loop());
  auto onBusy = std::make_shared<int>(0), onIdle = std::make_shared<int>(0);
  std::weak_ptr<int> busyWatch = onBusy, idleWatch = onIdle;
  waitForever(busy.loop(), std::exchange(onBusy, nullptr));
  waitForever(idle->loop(), std::exchange(onIdle, nullptr));
  idle.reset();
  loops.renewIdle();
  EXPECT_TRUE(idleWatch.expired());
  EXPECT_FALSE(busyWatch.expired());
  auto renewed = loops.leastLoaded();
  EXPECT_NE(&renewed.loop(), &busy.loop());
  auto [thread, current] =
      on(renewed.loop(), [] { return std::pair(std::this_thread::get_id(), &ioContext()); });
  EXPECT_EQ(current, &renewed.loop());
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace mw
