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
    w = start();
  }
}

LoopSet::~LoopSet() {
  for (auto& w : workers_) w->io.stop();
  for (auto& w : workers_) w->thread.join();
}

LoopSet::Lease LoopSet::leastLoaded(
    const std::function<bool(boost::asio::io_context&)>& preferred) {
  std::size_t best = next_;
  bool bestPreferred = preferred && preferred(workers_[best]->io);
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    std::size_t at = (next_ + i) % workers_.size();
    const std::size_t load = workers_[at]->load.load(std::memory_order_relaxed);
    const std::size_t bestLoad = workers_[best]->load.load(std::memory_order_relaxed);
    if (load > bestLoad || (load == bestLoad && bestPreferred)) continue;
    const bool atPreferred = preferred && preferred(workers_[at]->io);
    if (load < bestLoad || atPreferred) {
      best = at;
      bestPreferred = atPreferred;
    }
  }
  next_ = (best + 1) % workers_.size();
  return Lease(*workers_[best]);
}

}  // namespace mw
