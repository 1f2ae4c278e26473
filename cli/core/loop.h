// The event loops. Every thread has a current loop, on which what it starts runs: the main
// loop, which synchronous commands drive on the main thread until their own task is done, or,
// on a thread of a LoopSet, that thread's own loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mw {

// The calling thread's loop.
boost::asio::io_context& ioContext();

// Runs `task` on the loop until it finishes and returns its result. Other work on the loop
// (idle pooled connections, say) stays where it is. T need not be default-constructible.
template <class T>
T runSync(boost::asio::awaitable<T> task) {
  auto& io = ioContext();
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Loops of their own, each run by a thread of its own, for work spread over the cores. What
// is started on one of them stays on it, and its thread's current loop is that one.
// Destroying the set stops every loop, joins its thread and then destroys what was left on it.
class LoopSet {
  struct Worker;

 public:
  // Counts one task on one loop of the set for as long as it lives.
  class Lease {
   public:
    explicit Lease(Worker& w);
    Lease(Lease&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    boost::asio::io_context& loop() const;

   private:
    Worker* worker_;
  };

  // `count` loops, at least one.
  explicit LoopSet(std::size_t count);
  ~LoopSet();
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;

  std::size_t size() const { return workers_.size(); }
  // A lease on the loop with the fewest leases held, the next in turn among equals; or, of the
  // loops that hold at most one lease more, the first in turn of those with the most that
  // `ready` counts there (things kept ready for the task), when it counts any.
  Lease leastLoaded(const std::function<std::size_t(boost::asio::io_context&)>& ready = nullptr);
  // Replaces each loop on which no lease is held with a new one, on a new thread: the old loop
  // is stopped, its thread joined and what was left on it destroyed, and with them all that
  // they kept for reuse (a record for each socket the loop ever had open at once, the thread's
  // caches). From the thread that takes the leases, so that none is taken meanwhile.
  void renewIdle();

 private:
  struct Worker {
    std::atomic<std::size_t> load{0};  // declared first: leases in what `io` drops use it
    boost::asio::io_context io{1};
    std::thread thread;
  };
  static std::unique_ptr<Worker> start();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

}  // namespace mw
