#include "cmd/mw/standard_input.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "cmd/mw/pieces.h"
#include "core/loop.h"
#include "core/signal.h"

namespace mw {

namespace asio = boost::asio;

// Every piece that is ready goes out in one write.
constexpr std::size_t kInputSlots = kPiecesPerWrite;

// What the sender waits for when the ring is empty (a piece, or finish()), and what finish()
// waits for, the sender's end: timers of the loop, so StandardInput owns them and they go with
// it, on the loop's thread. The input thread may live on, blocked in a read, until the process
// ends; holding the ring, it must hold nothing of a loop that exit may already have destroyed.
struct InputLoopSide {
  Signal inputCame;
  Signal senderDone;
};

// Standard input on its way into the tunnel. Where the loop can watch it, the sender on the
// loop reads it itself, up to a ring's worth at a time; otherwise a thread of its own reads it
// into the ring of piece buffers, reading ahead while the loop sends, and the sender takes every
// piece that is ready in one batch.
struct InputRing {
  std::mutex mutex;
  std::condition_variable space;  // a slot came free, or the ring closed
  std::array<std::vector<char>, kInputSlots> slots;
  std::array<std::size_t, kInputSlots> sizes{};
  std::size_t head = 0;        // the oldest piece not yet sent
  std::size_t count = 0;       // pieces read and not yet sent
  bool ended = false;          // standard input reached its end, or failed
  bool closed = false;         // finish() was called: reading stops
  bool senderWaiting = false;  // the sender waits for a piece: wake it

  // Loop thread only: the copy's loop side while its StandardInput lasts, then null.
  InputLoopSide* loop = nullptr;
  os::InputWatch* watch = nullptr;  // while the sender reads on the loop

  bool isClosed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  InputRing() {
    for (auto& slot : slots) slot.resize(kPiece);
  }
};

namespace {

// The input thread: standard input into the ring until it ends or the ring closes. It owns
// nothing and closes nothing; nothing waits for it.
void readInput(std::shared_ptr<InputRing> ring) {
  for (std::size_t slot = 0;; slot = (slot + 1) % kInputSlots) {
    {
      std::unique_lock lock(ring->mutex);
      ring->space.wait(lock, [&] { return ring->closed || ring->count < kInputSlots; });
      if (ring->closed) return;
    }
    auto n = os::readStdin(ring->slots[slot]);
    const bool ended = !n || *n == 0;
    bool wake = false;
    {
      std::lock_guard lock(ring->mutex);
      if (ring->closed) return;
      if (ended) {
        ring->ended = true;
      } else {
        ring->sizes[slot] = *n;
        ++ring->count;
      }
      std::swap(wake, ring->senderWaiting);
      // Under the lock: once finish() has closed the ring, nothing more goes to the loop,
      // which may be gone by the time this thread runs again.
      if (wake) {
        asio::post(ioContext(), [ring] {
          if (ring->loop) ring->loop->inputCame.set();
        });
      }
    }
    if (ended) return;
  }
}

// The sender reading standard input on the loop, a piece per message, as long as the watch can
// tell what a read takes: false when the copy is over, true when the input thread must go on.
asio::awaitable<bool> sendWatchedInput(InputRing& ring, os::InputWatch& watch, ws::Tunnel& tunnel) {
  using Ready = os::InputWatch::Ready;
  std::array<std::span<char>, kInputSlots> slots;
  for (std::size_t i = 0; i < kInputSlots; ++i) slots[i] = ring.slots[i];
  std::array<std::span<const char>, kInputSlots> pieces;
  for (;;) {
    // All that has come, up to the whole ring, in one read; a piece per slot.
    auto r = watch.readAvailable(slots);
    // A failed read ends the copy, as on the thread.
    const Ready ready = r ? r->ready : Ready::kEnd;
    std::size_t count = 0;
    if (ready == Ready::kData) {
      for (std::size_t left = r->size; left > 0; ++count) {
        const std::size_t n = std::min(left, kPiece);
        pieces[count] = {ring.slots[count].data(), n};
        left -= n;
      }
      if (co_await tunnel.write(std::span(pieces.data(), count))) co_return false;
    }
    if (ready == Ready::kEnd || ring.isClosed()) co_return false;
    if (ready == Ready::kUnsure) co_return true;
    // Only straight after a readAvailable() that found nothing: what comes later wakes the wait.
    if (ready == Ready::kNone) co_await watch.wait();
  }
}

// The sender, on the loop: pieces from the ring into the tunnel, a message each, until
// standard input ends, a write fails or the proxy ends. With a watch it reads standard input
// itself for as long as it can.
asio::awaitable<void> sendInput(std::shared_ptr<InputRing> ring, ws::Tunnel& tunnel,
                                os::InputWatch* watch) {
  bool threadNeeded = true;
  if (watch) {
    ring->watch = watch;
    threadNeeded = co_await sendWatchedInput(*ring, *watch, tunnel);
    ring->watch = nullptr;
  }
  if (threadNeeded && !ring->isClosed()) {
    try {
      std::thread(readInput, ring).detach();
    } catch (const std::system_error&) {
      threadNeeded = false;  // no thread to be had: the copy of standard input ends here
    }
  }
  std::array<std::span<const char>, kInputSlots> pieces;
  while (threadNeeded) {
    std::size_t head = 0, count = 0;
    bool ended = false;
    {
      std::lock_guard lock(ring->mutex);
      if (ring->closed) break;
      head = ring->head;
      count = ring->count;
      ended = ring->ended;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slot = (head + i) % kInputSlots;
        pieces[i] = {ring->slots[slot].data(), ring->sizes[slot]};
      }
      if (count == 0 && !ended) ring->senderWaiting = true;
    }
    if (count == 0) {
      if (ended) break;
      co_await ring->loop->inputCame.wait();
      if (!ring->loop) co_return;  // StandardInput went without finish(): nothing waits
      ring->loop->inputCame.reset();
      continue;
    }
    Error err = co_await tunnel.write(std::span(pieces.data(), count));
    {
      std::lock_guard lock(ring->mutex);
      ring->head = (head + count) % kInputSlots;
      ring->count -= count;
    }
    ring->space.notify_one();
    if (err) break;
  }
  if (ring->loop) ring->loop->senderDone.set();
}

// Stops reading into the ring, wakes the sender, and waits on the loop until it has finished.
asio::awaitable<bool> finishInput(std::shared_ptr<InputRing> ring) {
  {
    std::lock_guard lock(ring->mutex);
    ring->closed = true;
  }
  ring->space.notify_one();
  ring->loop->inputCame.set();
  if (ring->watch) ring->watch->cancel();
  co_await ring->loop->senderDone.wait();
  co_return true;
}

}  // namespace

StandardInput::StandardInput(ws::Tunnel& tunnel)
    : ring_(std::make_shared<InputRing>()),
      loop_(std::make_unique<InputLoopSide>()),
      watch_(os::InputWatch::open()) {
  ring_->loop = loop_.get();
  asio::co_spawn(ioContext(), sendInput(ring_, tunnel, watch_.get()), asio::detached);
}

StandardInput::~StandardInput() { ring_->loop = nullptr; }

void StandardInput::finish() { (void)runSync(finishInput(ring_)); }

}  // namespace mw
