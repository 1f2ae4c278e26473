// The proxy command: standard input into the tunnel and the tunnel to standard output, with
// the loop owning the tunnel and writing standard output.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/mw/commands.h"
#include "cmd/mw/config.h"
#include "cmd/mw/devices.h"
#include "cmd/mw/dial.h"
#include "cmd/mw/pieces.h"
#include "cmd/mw/target.h"
#include "core/loop.h"
#include "os/os.h"

namespace mw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Every piece that is ready goes out in one write.
constexpr std::size_t kInputSlots = kPiecesPerWrite;
constexpr std::size_t kOutputPieces = 4;

// Standard input on its way into the tunnel. It stays blocking (it may be a terminal or shared
// with the parent). Where the loop can watch it, the sender on the loop reads it itself, up to
// a ring's worth at a time; otherwise a thread of its own reads it into the ring of piece
// buffers, reading ahead while the loop sends, and the sender takes every piece that is ready
// in one batch.
struct InputRing {
  std::mutex mutex;
  std::condition_variable space;  // a slot came free, or the ring closed
  std::array<std::vector<char>, kInputSlots> slots;
  std::array<std::size_t, kInputSlots> sizes{};
  std::size_t head = 0;        // the oldest piece not yet sent
  std::size_t count = 0;       // pieces read and not yet sent
  bool ended = false;          // standard input reached its end, or failed
  bool closed = false;         // the proxy is ending: reading stops
  bool senderWaiting = false;  // the sender waits for a piece: wake it

  // Loop thread only: the sender's wake-up timer while it waits, and the task ending the proxy
  // while it waits for the sender to finish.
  asio::steady_timer* senderWake = nullptr;
  asio::steady_timer* finishWake = nullptr;
  bool senderDone = false;
  os::InputWatch* watch = nullptr;  // while the sender reads on the loop

  bool isClosed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  InputRing() {
    for (auto& slot : slots) slot.resize(kPiece);
  }
};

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
    }
    if (wake) {
      asio::post(ioContext(), [ring] {
        if (ring->senderWake) ring->senderWake->cancel();
      });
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
  asio::steady_timer wake(co_await asio::this_coro::executor);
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
      wake.expires_at(Clock::time_point::max());
      ring->senderWake = &wake;
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      ring->senderWake = nullptr;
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
  ring->senderDone = true;
  if (ring->finishWake) ring->finishWake->cancel();
}

// Stops reading into the ring, wakes the sender, and waits on the loop until it has finished.
asio::awaitable<bool> finishInput(std::shared_ptr<InputRing> ring) {
  {
    std::lock_guard lock(ring->mutex);
    ring->closed = true;
  }
  ring->space.notify_one();
  if (ring->senderWake) ring->senderWake->cancel();
  if (ring->watch) ring->watch->cancel();
  asio::steady_timer wait(co_await asio::this_coro::executor, Clock::time_point::max());
  ring->finishWake = &wait;
  while (!ring->senderDone) co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  ring->finishWake = nullptr;
  co_return true;
}

// Whether the copy to standard output gives the loop a turn before its next read. While the
// relay sends faster than standard output takes it, every read completes at once, and the
// sender of standard input would wait for a lull: let it have its turn. When the next read is
// sure to wait on the loop, the sender has its turn then.
bool yieldsBeforeNextRead(ws::Tunnel& tunnel) { return !tunnel.nextReadWouldWait(); }

// The calling task's copy: the tunnel to standard output, a read of up to 32768 bytes at a
// time. Pieces that have already arrived behind the first (up to kOutputPieces in all) are
// read without waiting and go out with it in one write, as successive writes would have put
// them: nothing waits for more to come. Standard output stays blocking, so a full pipe holds
// back the loop, and with it this tunnel's sender.
asio::awaitable<Error> copyOutput(ws::Tunnel& tunnel) {
  std::vector<char> buf(kPiece * kOutputPieces);
  for (;;) {
    auto n = co_await tunnel.read({buf.data(), kPiece});
    if (!n) co_return n.error();
    if (*n == 0) co_return Error();
    std::size_t used = *n;
    for (std::size_t got = 1; got > 0 && used < buf.size();) {
      got = tunnel.tryRead({buf.data() + used, std::min(kPiece, buf.size() - used)});
      used += got;
    }
    if (auto err = os::writeStdout({buf.data(), used})) co_return err;
    if (yieldsBeforeNextRead(tunnel)) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

// Copies the tunnel to standard output while the input task copies standard input into it;
// the tunnel's end ends both.
Error pump(ws::Tunnel& tunnel) {
  auto ring = std::make_shared<InputRing>();
  auto watch = os::InputWatch::open();
  asio::co_spawn(ioContext(), sendInput(ring, tunnel, watch.get()), asio::detached);
  Error result = runSync(copyOutput(tunnel));
  (void)runSync(tunnel.close());
  // A write still running was aborted by close(); let the sender finish before the tunnel goes
  // away.
  (void)runSync(finishInput(ring));
  return result;
}

}  // namespace

Error proxy(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Error("usage: mw proxy DEVICE [PORT]");
  int port = 22;
  if (args.size() == 2) {
    auto target = parseTarget(args[1]);
    if (!target) return target.error();
    port = target->RemotePort;
  }
  auto config = loadConfig();
  if (!config) return config.error();
  auto device = findDevice(*config, args[0]);
  if (!device) return device.error();
  auto tunnel = runSync(dial(Context(), *config, "127.0.0.1", port, *device));
  if (!tunnel) return tunnel.error();
  return pump(**tunnel);
}

}  // namespace mw
