/*
 * Spreads work over event loops that each run on a thread of their own. A worker's thread records
 * its loop as current, so ioContext() finds it there and falls back to the shared main loop on
 * other threads. Leases raise and lower a worker's load, which leastLoaded() compares and
 * renewIdle() checks for zero.
 */
#include "core/loop.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>

namespace mw {
namespace {

thread_local boost::asio::io_context* current = nullptr;

boost::asio::io_context& mainLoop() {
  static boost::asio::io_context io(1);
  return io;
}

}  // namespace

boost::asio::io_context& ioContext() { return current ? *current : mainLoop(); }

LoopSet::Lease::Lease(Worker& w) : worker_(&w) { w.load.fetch_add(1, std::memory_order_relaxed); }

LoopSet::Lease::~Lease() {
  if (worker_) worker_->load.fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::io_context& LoopSet::Lease::loop() const { return worker_->io; }

std::unique_ptr<LoopSet::Worker> LoopSet::start() {
  auto w = std::make_unique<Worker>();
  // Captures the loop itself, not `w`: the pointer moves to the caller while the worker stays put
  // on the heap.
  w->thread = std::thread([&io = w->io] {
    current = &io;
    // Idle until stopped, also while it has nothing to do.
    auto work = boost::asio::make_work_guard(io);
    io.run();
  });
  return w;
}

LoopSet::LoopSet(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) workers_.push_back(start());
}

void LoopSet::renewIdle() {
  for (auto& w : workers_) {
    if (w->load.load(std::memory_order_relaxed) != 0) continue;
    w->io.stop();
    w->thread.join();
    // The assignment destroys the old worker, whose thread must be joined by then, or
    // std::terminate is called.
    w = start();
  }
}

LoopSet::~LoopSet() {
  // Stops all before joining any, so the threads wind down together.
  for (auto& w : workers_) w->io.stop();
  for (auto& w : workers_) w->thread.join();
}

LoopSet::Lease LoopSet::leastLoaded(
    const std::function<std::size_t(boost::asio::io_context&)>& ready) {
  const std::size_t n = workers_.size();
  auto loadOf = [&](std::size_t at) { return workers_[at]->load.load(std::memory_order_relaxed); };
  std::size_t best = next_;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t at = (next_ + i) % n;
    if (loadOf(at) < loadOf(best)) best = at;
  }
  if (ready) {
    // With loads 2, 3 and 4, `most` is 3, so the third loop is passed over whatever it has ready.
    const std::size_t most = loadOf(best) + 1;
    std::size_t bestReady = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = (next_ + i) % n;
      if (loadOf(at) > most) continue;
      if (const std::size_t r = ready(workers_[at]->io); r > bestReady) {
        best = at;
        bestReady = r;
      }
    }
  }
  next_ = (best + 1) % workers_.size();
  return Lease(*workers_[best]);
}

}  // namespace mw
