#include "cmd/mw/pipe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/mw/pieces.h"
#include "os/os.h"

namespace mw {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFirstCopyBuffer = 4096;

// The done signal of one pipeBoth: set once, by the first copy task to finish.
struct DoneSignal {
  explicit DoneSignal(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;
  bool set = false;
};

// Copies `from` into `to` until end of stream or a failure, then sets the done signal unless
// it is set already. Holds both connections, so they outlive it even after the handler ends.
// It takes what has arrived without waiting; only when nothing has does it give its buffer back
// and wait, so a quiet connection holds no copy buffer. The buffer starts small and doubles
// whenever a read fills it, so a busy connection soon reads in large pieces. Toward the local
// side a read takes at most 32 KiB; into the tunnel up to kPiecesPerWrite pieces of 32 KiB, each
// sent as a message of its own (as standard input's are), all in one write.
template <class From, class To>
asio::awaitable<void> copyTask(std::shared_ptr<From> from, std::shared_ptr<To> to,
                               std::shared_ptr<DoneSignal> done) {
  constexpr bool kToTunnel = std::is_same_v<To, ws::Tunnel>;
  constexpr std::size_t kMost = kToTunnel ? kPiece * kPiecesPerWrite : kPiece;
  std::size_t size = kFirstCopyBuffer;
  std::unique_ptr<char[]> buf;
  for (;;) {
    std::size_t n = buf ? from->tryRead({buf.get(), size}) : 0;
    if (n == 0) {
      if (os::kReadinessWaits) buf.reset();  // a quiet connection gives its buffer back
      co_await from->waitReadable();
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(size);
      auto r = co_await from->read({buf.get(), size});
      if (!r || *r == 0) break;
      n = *r;
    }
    if constexpr (kToTunnel) {
      std::array<std::span<const char>, kPiecesPerWrite> pieces;
      std::size_t count = 0;
      for (std::size_t at = 0; at < n; at += kPiece) {
        pieces[count++] = {buf.get() + at, std::min(kPiece, n - at)};
      }
      if (co_await to->write(std::span(pieces.data(), count))) break;
    } else {
      if (co_await to->write({buf.get(), n})) break;
    }
    if (n == size && size < kMost) {
      size *= 2;
      buf = std::make_unique_for_overwrite<char[]>(size);
    }
  }
  if (!done->set) {
    done->set = true;
    done->wake.cancel();
  }
}

}  // namespace

asio::awaitable<void> pipeBoth(std::shared_ptr<LocalConnection> local,
                               std::shared_ptr<ws::Tunnel> remote) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<DoneSignal>(ex);
  asio::co_spawn(ex, copyTask(remote, local, done), asio::detached);
  asio::co_spawn(ex, copyTask(local, remote, done), asio::detached);
  if (!done->set) co_await done->wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace mw
