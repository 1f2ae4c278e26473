#include "ws/tunnel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/ssl/error.hpp>

#include "core/async_lock.h"
#include "core/deadline.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/wait_queue.h"
#include "http/stream.h"
#include "os/os.h"
#include "ws/frame.h"

namespace mw::ws {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Masking keys from the secure random source, fetched in batches.
class MaskSource {
 public:
  bool next(MaskKey& key) {
    if (pos_ == pool_.size()) {
      if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
      pos_ = 0;
    }
    std::memcpy(key.data(), pool_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t pos_ = pool_.size();
};

constexpr auto kControlBound = std::chrono::seconds(5);
constexpr std::string_view kControlBoundText = "5 s";
// Frame headers and control payloads are read into a buffer of this size; data payloads go
// straight into the reader's buffer, so it stays small in every tunnel, busy or idle.
constexpr std::size_t kReadBuffer = 512;
// Frames are masked into a buffer of at most kWriteBatch bytes. Small frames go out together,
// up to kWriteTogether bytes in one write; a larger frame goes out on its own, so that a pong
// waits behind one frame at most, not behind a whole batch (the bound on writing it is 5 s, and
// a slow link takes that long for a few hundred KiB). A buffer larger than kKeepWrite is given
// back once its frames are out, so a tunnel gone quiet does not hold it.
constexpr std::size_t kWriteBatch = 256 << 10;
constexpr std::size_t kWriteTogether = 32 << 10;
constexpr std::size_t kKeepWrite = 16 << 10;
// What the system may hold of the frames written and not yet sent: a frame written after them
// (a pong) then waits for that much to leave, where the system's own send buffer, grown to
// megabytes for a fast link, took minutes to drain over a slow one. Measured in
// bench/results/2027-01-03-pongs-under-slow-uploads.md.
constexpr int kUnsentLimit = 32 << 10;
constexpr std::string_view kTextRefused = "expected a binary message, received a text message";

std::string errorText(const error_code& ec) { return lowerFirst(ec.message()); }

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const Error& closedError() {
  static const Error e("websocket: tunnel closed");
  return e;
}

}  // namespace

struct Tunnel::Impl {
  explicit Impl(http::Stream&& s) : stream(std::move(s)) {}

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf);
  std::size_t tryRead(std::span<char> buf);
  asio::awaitable<void> waitReadable();
  // The next data frame's header, when it has arrived whole and is one that read() would pass
  // over without a word: binary or continuation, not a fault. Takes nothing otherwise.
  bool nextDataFrameNow();
  asio::awaitable<Error> write(std::span<const std::span<const char>> messages);
  asio::awaitable<Error> close();

  // Reads frame headers, handling control frames, until a data frame with payload begins.
  asio::awaitable<Error> nextDataFrame();
  // Makes at least `need` unread bytes available in rbuf.
  asio::awaitable<error_code> fill(std::size_t need);
  asio::awaitable<Error> handleControl(const FrameHeader& h);
  // Sends each payload as one frame of `opcode`; the caller holds the write lock.
  asio::awaitable<error_code> sendFrames(std::uint8_t opcode,
                                         std::span<const std::span<const char>> payloads);
  asio::awaitable<error_code> sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> p) {
    const std::span<const char> payload(reinterpret_cast<const char*>(p.data()), p.size());
    co_return co_await sendFrames(opcode, {&payload, 1});
  }
  // The frames of sendFrames, masked into wbuf, which holds at least kMaxHeaderSize bytes,
  // with a pong that the reader left waiting put in between two frames.
  asio::awaitable<error_code> maskAndSend(std::uint8_t opcode,
                                          std::span<const std::span<const char>> payloads);
  // Puts the waiting pong after the first `used` bytes of wbuf and writes them out; `used`
  // becomes 0. Does nothing (not even write) when no pong waits.
  asio::awaitable<error_code> sendWaitingPong(std::size_t& used);
  // The reader's pong: written by whoever holds the write lock at the next frame boundary,
  // or by the reader itself when nobody does. Returns once it is written or the transport is
  // closed.
  asio::awaitable<void> answerPing(std::size_t len);
  void unlockWrite() {
    writeLock.unlock();
    if (pong == Pong::kWaiting) pongDone.wakeOne();  // the reader may now take the lock itself
  }
  // Writes the first `n` bytes of wbuf: over TLS, all their records in one system call.
  asio::awaitable<error_code> writeOut(std::size_t n);
  // Sends a control frame within the control bound, waiting for the write lock.
  asio::awaitable<void> sendControl(std::uint8_t opcode, std::span<const std::uint8_t> p);
  // The read fails with `err` after a close frame (code, reason) from us, and the closing
  // handshake's wait for the peer to end the connection.
  asio::awaitable<Error> failWithClose(std::uint16_t code, std::string_view reason, Error err);
  Error transportFailure(const error_code& ec);
  void closeTransport() {
    if (transportClosed) return;
    transportClosed = true;
    stream.close();
    pongDone.wakeOne();
  }
  // Closes the transport because a control frame's time bound passed: the reads fail with
  // `why` from now on.
  void closeForBound(std::string_view why) {
    if (transportClosed) return;
    boundFailure =
        Error("websocket: " + std::string(why) + " within " + std::string(kControlBoundText));
    closeTransport();
  }
  // What a read meets on a transport that was closed here.
  const Error& closedFailure() const { return boundFailure ? boundFailure : closedError(); }
  std::size_t available() const { return rend - rpos; }

  http::Stream stream;
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0, rend = 0;
  std::uint64_t frameLeft = 0;  // unread payload of the current data frame
  bool inMessage = false;       // a data message has begun and not ended
  std::array<std::uint8_t, kMaxControlPayload> control{};

  bool closeSent = false, closeReceived = false, transportClosed = false;
  bool atEnd = false;
  Error readFailure;
  Error boundFailure;  // why the transport was closed, when a control frame's bound passed
  int busy = 0;        // reads and writes in progress

  AsyncLock readLock, writeLock;
  // The answer to a ping, in `control`: waiting for a writer to take it, or taken and being
  // written; pongDone wakes the reader when it is written, or the write lock comes free.
  enum class Pong { kNone, kWaiting, kTaken } pong = Pong::kNone;
  std::size_t pongSize = 0;
  WaitQueue pongDone;
  std::unique_ptr<std::uint8_t[]> wbuf;  // not cleared when made: masking fills it
  std::size_t wbufSize = 0;
  MaskSource masks;
};

Tunnel::Tunnel(http::Stream&& stream, std::string_view pending)
    : impl_(std::make_shared<Impl>(std::move(stream))) {
  impl_->rbuf.assign(pending.begin(), pending.end());
  impl_->rbuf.resize(std::max(kReadBuffer, pending.size()));
  impl_->rend = pending.size();
  // Under a slow link the system would otherwise take megabytes of frames ahead of a pong.
  os::limitUnsentBytes(impl_->stream.tcp().native_handle(), kUnsentLimit);
}

Tunnel::~Tunnel() { impl_->closeTransport(); }

asio::awaitable<Result<std::size_t>> Tunnel::read(std::span<char> buf) {
  auto keep = impl_;
  co_return co_await keep->read(buf);
}

std::size_t Tunnel::tryRead(std::span<char> buf) { return impl_->tryRead(buf); }

bool Tunnel::nextReadWouldWait() const {
  Impl& i = *impl_;
  return !i.readLock.held() && !i.readFailure && !i.atEnd && !i.transportClosed &&
         i.available() == 0 && i.stream.nextReadWouldWait();
}

asio::awaitable<void> Tunnel::waitReadable() {
  auto keep = impl_;
  co_await keep->waitReadable();
}

asio::awaitable<Error> Tunnel::write(std::span<const char> data) {
  auto keep = impl_;
  co_return co_await keep->write({&data, 1});
}

asio::awaitable<Error> Tunnel::write(std::span<const std::span<const char>> messages) {
  auto keep = impl_;
  co_return co_await keep->write(messages);
}

asio::awaitable<Error> Tunnel::close() {
  auto keep = impl_;
  co_return co_await keep->close();
}

Error Tunnel::Impl::transportFailure(const error_code& ec) {
  if (transportClosed) {
    readFailure = closedFailure();
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    readFailure = Error("websocket: connection ended without a close frame");
  } else {
    readFailure = Error("websocket: read: " + errorText(ec));
  }
  closeTransport();
  return readFailure;
}

asio::awaitable<error_code> Tunnel::Impl::fill(std::size_t need) {
  if (rpos == rend) rpos = rend = 0;
  if (rpos + need > rbuf.size()) {
    std::memmove(rbuf.data(), rbuf.data() + rpos, available());
    rend -= rpos;
    rpos = 0;
  }
  while (available() < need) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(rbuf.data() + rend, rbuf.size() - rend));
    if (ec) co_return ec;
    rend += n;
  }
  co_return error_code();
}

asio::awaitable<Result<std::size_t>> Tunnel::Impl::read(std::span<char> buf) {
  co_await readLock.lock();
  ScopeExit held([this] { readLock.unlock(); });
  ++busy;
  ScopeExit counted([this] { --busy; });
  while (frameLeft == 0) {
    if (readFailure) co_return readFailure;
    if (atEnd) co_return std::size_t{0};
    if (transportClosed) co_return readFailure = closedFailure();
    if (auto err = co_await nextDataFrame()) co_return err;
  }
  // One frame's payload only, straight into the caller's buffer: what has arrived, waiting
  // only when nothing has, so that a frame coming in slowly is passed on piece by piece.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frameLeft));
  std::size_t got = std::min(n, available());
  std::memcpy(buf.data(), rbuf.data() + rpos, got);
  rpos += got;
  if (got == 0) {
    auto [ec, k] = co_await stream.readSome(asio::buffer(buf.data(), n));
    if (ec) co_return transportFailure(ec);
    got = k;
  }
  if (got < n) got += stream.tryRead({buf.data() + got, n - got});
  frameLeft -= got;
  co_return got;
}

asio::awaitable<void> Tunnel::Impl::waitReadable() {
  co_await readLock.lock();
  ScopeExit held([this] { readLock.unlock(); });
  ++busy;
  ScopeExit counted([this] { --busy; });
  while (frameLeft == 0) {
    if (readFailure || atEnd || transportClosed) co_return;
    if (co_await nextDataFrame()) co_return;
  }
  if (available() > 0) co_return;
  co_await stream.waitReadable();
}

std::size_t Tunnel::Impl::tryRead(std::span<char> buf) {
  if (readLock.held() || readFailure || atEnd || transportClosed || buf.empty()) return 0;
  while (frameLeft == 0) {
    if (!nextDataFrameNow()) return 0;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frameLeft));
  std::size_t got = std::min(n, available());
  std::memcpy(buf.data(), rbuf.data() + rpos, got);
  rpos += got;
  if (got < n) got += stream.tryRead({buf.data() + got, n - got});
  frameLeft -= got;
  return got;
}

bool Tunnel::Impl::nextDataFrameNow() {
  HeaderParse hp = parseHeader({rbuf.data() + rpos, available()});
  if (hp.status == HeaderParse::kNeedMore) {
    if (rpos + hp.size > rbuf.size()) {
      std::memmove(rbuf.data(), rbuf.data() + rpos, available());
      rend -= rpos;
      rpos = 0;
    }
    rend += stream.tryRead({reinterpret_cast<char*>(rbuf.data() + rend), rbuf.size() - rend});
    hp = parseHeader({rbuf.data() + rpos, available()});
  }
  if (hp.status != HeaderParse::kOk || !checkFrame(hp.header, inMessage).empty()) return false;
  const FrameHeader& h = hp.header;
  if (h.opcode != kBinary && h.opcode != kContinuation) return false;
  rpos += hp.size;
  inMessage = !h.fin;
  frameLeft = h.length;
  return true;
}

asio::awaitable<Error> Tunnel::Impl::nextDataFrame() {
  HeaderParse hp = parseHeader({rbuf.data() + rpos, available()});
  while (hp.status == HeaderParse::kNeedMore) {
    if (auto ec = co_await fill(hp.size)) co_return transportFailure(ec);
    hp = parseHeader({rbuf.data() + rpos, available()});
  }
  std::string_view violation = hp.violation;
  if (hp.status == HeaderParse::kOk) violation = checkFrame(hp.header, inMessage);
  if (!violation.empty()) {
    co_return co_await failWithClose(1002, violation,
                                     Error("websocket: protocol error: " + std::string(violation)));
  }
  rpos += hp.size;
  const FrameHeader& h = hp.header;
  switch (h.opcode) {
    case kBinary:
    case kContinuation:
      inMessage = !h.fin;
      frameLeft = h.length;
      co_return Error();
    case kText:
      co_return co_await failWithClose(1003, kTextRefused, Error(std::string(kTextRefused)));
    default:
      co_return co_await handleControl(h);
  }
}

asio::awaitable<Error> Tunnel::Impl::handleControl(const FrameHeader& h) {
  const std::size_t len = static_cast<std::size_t>(h.length);
  {
    // The payload must arrive, and a pong go out, within the bound.
    std::string_view waitingFor = "control frame not received whole";
    Deadline bound(stream.get_executor(), Clock::now() + kControlBound,
                   [this, &waitingFor] { closeForBound(waitingFor); });
    if (auto ec = co_await fill(len)) co_return transportFailure(ec);
    std::memcpy(control.data(), rbuf.data() + rpos, len);
    rpos += len;
    if (h.opcode == kPing) {
      waitingFor = "no pong written";
      co_await answerPing(len);
    }
  }
  if (h.opcode != kClose) co_return Error();

  const CloseBody c = parseClose({control.data(), len});
  if (!c.violation.empty()) {
    co_return co_await failWithClose(
        1002, c.violation, Error("websocket: protocol error: " + std::string(c.violation)));
  }
  closeReceived = true;
  // Answer with the same status and reason, or an empty close frame for an empty one.
  if (!closeSent) {
    closeSent = true;
    co_await sendControl(kClose, {control.data(), len});
  }
  closeTransport();
  const std::uint16_t code = c.code.value_or(1005);
  if (code == 1000 || code == 1001) {
    atEnd = true;
    co_return Error();
  }
  readFailure = Error("websocket: relay closed the tunnel: status " + std::to_string(code) +
                      ", reason " + quote(c.reason));
  co_return readFailure;
}

asio::awaitable<void> Tunnel::Impl::answerPing(std::size_t len) {
  pong = Pong::kWaiting;
  pongSize = len;
  while (pong != Pong::kNone && !transportClosed) {
    if (pong == Pong::kWaiting && !writeLock.held()) {
      co_await writeLock.lock();  // free: at once
      ScopeExit held([this] { unlockWrite(); });
      pong = Pong::kNone;
      if (!closeSent && !transportClosed) {
        if (co_await sendFrame(kPong, {control.data(), len})) closeTransport();
      }
      co_return;
    }
    co_await pongDone.wait(Clock::time_point::max());
  }
  pong = Pong::kNone;  // on a closed transport nothing more goes out
}

asio::awaitable<error_code> Tunnel::Impl::sendWaitingPong(std::size_t& used) {
  if (pong != Pong::kWaiting || closeSent) co_return error_code();
  pong = Pong::kTaken;
  ScopeExit done([this, &used] {
    used = 0;
    pong = Pong::kNone;
    pongDone.wakeOne();
  });
  if (wbufSize - used < kMaxHeaderSize + pongSize) {
    if (auto ec = co_await writeOut(used)) co_return ec;
    used = 0;
  }
  MaskKey key;
  if (!masks.next(key)) co_return asio::error::make_error_code(asio::error::no_recovery);
  std::uint8_t* const at = wbuf.get() + used;
  const std::size_t head = buildHeader(kPong, pongSize, key,
                                       std::span<std::uint8_t, kMaxHeaderSize>(at, kMaxHeaderSize));
  copyMasked({control.data(), pongSize}, {at + head, pongSize}, key, 0);
  // A pong that could not go out ends the tunnel, as when the reader writes it itself.
  const error_code ec = co_await writeOut(used + head + pongSize);
  if (ec) closeTransport();
  co_return ec;
}

asio::awaitable<Error> Tunnel::Impl::failWithClose(std::uint16_t code, std::string_view reason,
                                                   Error err) {
  readFailure = err;
  if (!closeSent && !transportClosed) {
    closeSent = true;
    std::array<std::uint8_t, kMaxControlPayload> payload;
    co_await sendControl(kClose, {payload.data(), buildClose(code, reason, payload)});
    // Let the peer answer and end the connection, so that our close frame is not lost to a
    // reset; what it sends is no longer read as frames.
    Deadline bound(stream.get_executor(), Clock::now() + kControlBound,
                   [this] { closeTransport(); });
    std::array<char, 512> sink;
    while (!transportClosed) {
      auto [ec, n] = co_await stream.readSome(asio::buffer(sink));
      if (ec) break;
    }
  }
  closeTransport();
  co_return err;
}

asio::awaitable<void> Tunnel::Impl::sendControl(std::uint8_t opcode,
                                                std::span<const std::uint8_t> p) {
  Deadline bound(stream.get_executor(), Clock::now() + kControlBound, [this] { closeTransport(); });
  co_await writeLock.lock();
  ScopeExit held([this] { unlockWrite(); });
  if (transportClosed) co_return;
  if (co_await sendFrame(opcode, p)) closeTransport();
}

asio::awaitable<error_code> Tunnel::Impl::writeOut(std::size_t n) {
  auto [ec, written] = co_await stream.write(asio::buffer(wbuf.get(), n));
  co_return ec;
}

asio::awaitable<error_code> Tunnel::Impl::sendFrames(
    std::uint8_t opcode, std::span<const std::span<const char>> payloads) {
  // Room for the frames that go out together, the largest frame alone, and a pong.
  std::size_t total = 0, largest = 0;
  for (auto p : payloads) {
    total += kMaxHeaderSize + p.size();
    largest = std::max(largest, kMaxHeaderSize + p.size());
  }
  const std::size_t need =
      std::min(std::max(std::min(total, kWriteTogether), largest), kWriteBatch) + kMaxHeaderSize +
      kMaxControlPayload;
  if (wbufSize < need) {
    wbufSize = need;
    wbuf = std::make_unique_for_overwrite<std::uint8_t[]>(wbufSize);
  }
  const error_code ec = co_await maskAndSend(opcode, payloads);
  if (wbufSize > kKeepWrite) {
    wbuf.reset();
    wbufSize = 0;
  }
  co_return ec;
}

asio::awaitable<error_code> Tunnel::Impl::maskAndSend(
    std::uint8_t opcode, std::span<const std::span<const char>> payloads) {
  std::uint8_t* const buf = wbuf.get();
  std::size_t used = 0;
  for (auto payload : payloads) {
    const std::span<const std::uint8_t> p = bytes({payload.data(), payload.size()});
    if (wbufSize - used < kMaxHeaderSize ||
        (used > 0 && used + kMaxHeaderSize + p.size() > kWriteTogether)) {
      if (auto ec = co_await writeOut(used)) co_return ec;
      used = 0;
    }
    // Between two frames, and after the writes above, which a slow link may have held for
    // seconds: a pong waiting goes out now, with the frames before it.
    if (auto ec = co_await sendWaitingPong(used)) co_return ec;
    MaskKey key;
    if (!masks.next(key)) co_return asio::error::make_error_code(asio::error::no_recovery);
    used += buildHeader(opcode, p.size(), key,
                        std::span<std::uint8_t, kMaxHeaderSize>(buf + used, kMaxHeaderSize));
    for (std::size_t off = 0; off < p.size();) {
      if (used == wbufSize) {
        if (auto ec = co_await writeOut(used)) co_return ec;
        used = 0;
      }
      const std::size_t len = std::min(p.size() - off, wbufSize - used);
      copyMasked(p.subspan(off, len), {buf + used, len}, key, off);
      used += len;
      off += len;
    }
  }
  if (used > 0) {
    if (auto ec = co_await writeOut(used)) co_return ec;
    used = 0;
  }
  // A ping that came while the last frames went out.
  co_return co_await sendWaitingPong(used);
}

asio::awaitable<Error> Tunnel::Impl::write(std::span<const std::span<const char>> messages) {
  co_await writeLock.lock();
  ScopeExit held([this] { unlockWrite(); });
  if (closeSent || transportClosed) co_return closedError();
  ++busy;
  ScopeExit counted([this] { --busy; });
  if (auto ec = co_await sendFrames(kBinary, messages)) {
    // Nothing more can go out (a frame may be cut short), but what the relay sent before the
    // failure, its close frame included, is still to be read: the reader meets the end itself.
    closeSent = true;
    co_return transportClosed ? closedError() : Error("websocket: write: " + errorText(ec));
  }
  co_return Error();
}

asio::awaitable<Error> Tunnel::Impl::close() {
  if (busy > 0) {
    // Someone is blocked on the connection: end it now rather than wait for the peer.
    closeTransport();
    co_return Error();
  }
  if (closeSent || closeReceived || transportClosed) {
    closeTransport();
    co_return Error();
  }
  closeSent = true;
  std::array<std::uint8_t, kMaxControlPayload> payload;
  co_await sendControl(kClose, {payload.data(), buildClose(1000, "", payload)});
  {
    // Wait for the peer's close frame, discarding data.
    Deadline bound(stream.get_executor(), Clock::now() + kControlBound,
                   [this] { closeTransport(); });
    std::array<char, 4096> sink;
    while (!transportClosed) {
      auto r = co_await read(sink);
      if (!r || *r == 0) break;
    }
  }
  closeTransport();
  co_return Error();
}

}  // namespace mw::ws
