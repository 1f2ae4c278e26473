#include "cmd/mw/pipe.h"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/mw/pieces.h"
#include "core/signal.h"
#include "os/os.h"

namespace mw {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kFirstCopyBuffer = 4096;

// The buffer of one copy direction. What has arrived is taken without waiting; only when
// nothing has does the copy give its buffer back and wait, so a quiet connection holds no copy
// buffer. The buffer starts small and doubles whenever a read fills it, up to `most` bytes, so a
// busy connection soon reads in large pieces.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t most) : most_(most) {}

  const char* data() const { return buf_.get(); }

  // What `from` has ready, without waiting; 0 when nothing is.
  template <class From>
  std::size_t tryRead(From& from) {
    return buf_ ? from.tryRead({buf_.get(), size_}) : 0;
  }

  // The wait for `from` to become readable, without the buffer where the loop can wait so.
  template <class From>
  asio::awaitable<void> waitReadable(From& from) {
    if (os::kReadinessWaits) buf_.reset();  // a quiet connection gives its buffer back
    return from.waitReadable();
  }

  // Where a read after the wait goes.
  std::span<char> room() {
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(size_);
    return {buf_.get(), size_};
  }

  // After `n` bytes read were passed on: a read that filled the buffer doubles it.
  void passed(std::size_t n) {
    if (n == size_ && size_ < most_) {
      size_ *= 2;
      buf_ = std::make_unique_for_overwrite<char[]>(size_);
    }
  }

 private:
  std::size_t most_;
  std::size_t size_ = kFirstCopyBuffer;
  std::unique_ptr<char[]> buf_;
};

// Copies the local connection into the tunnel until end of stream or a failure, then sets the
// done signal. A read takes up to kPiecesPerWrite pieces, each sent as a message of its own (as
// standard input's are), all in one write. Holds both connections, so they outlive it even
// after the handler ends.
asio::awaitable<void> copyToTunnel(std::shared_ptr<LocalConnection> from,
                                   std::shared_ptr<ws::Tunnel> to, std::shared_ptr<Signal> done) {
  CopyBuffer buf(kPiece * kPiecesPerWrite);
  std::array<std::span<const char>, kPiecesPerWrite> pieces;
  for (;;) {
    std::size_t n = buf.tryRead(*from);
    if (n == 0) {
      co_await buf.waitReadable(*from);
      auto r = co_await from->read(buf.room());
      if (!r || *r == 0) break;
      n = *r;
    }
    std::size_t count = 0;
    for (std::size_t at = 0; at < n; at += kPiece) {
      pieces[count++] = {buf.data() + at, std::min(kPiece, n - at)};
    }
    if (co_await to->write(std::span(pieces.data(), count))) break;
    buf.passed(n);
  }
  done->set();  // the first to finish ends pipeBoth; the second changes nothing
}

// Copies the tunnel to the local connection, a read of at most 32 KiB at a time, until end of
// stream or a failure, then sets the done signal. Holds both connections, as copyToTunnel does.
asio::awaitable<void> copyToLocal(std::shared_ptr<ws::Tunnel> from,
                                  std::shared_ptr<LocalConnection> to,
                                  std::shared_ptr<Signal> done) {
  CopyBuffer buf(kPiece);
  for (;;) {
    std::size_t n = buf.tryRead(*from);
    if (n == 0) {
      co_await buf.waitReadable(*from);
      auto r = co_await from->read(buf.room());
      if (!r || *r == 0) break;
      n = *r;
    }
    if (co_await to->write({buf.data(), n})) break;
    buf.passed(n);
  }
  done->set();
}

}  // namespace

asio::awaitable<void> pipeBoth(std::shared_ptr<LocalConnection> local,
                               std::shared_ptr<ws::Tunnel> remote) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex);
  asio::co_spawn(ex, copyToLocal(remote, local, done), asio::detached);
  asio::co_spawn(ex, copyToTunnel(local, remote, done), asio::detached);
  co_await done->wait();
}

}  // namespace mw
