#include "relay_reader.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include "buffers.h"

namespace mwl {

namespace asio = boost::asio;
using asio::awaitable;

template <class Stream>
ClientReader<Stream>::ClientReader(Link<Stream>& link, DeviceCopy<Stream>& copy,
                                   const std::string& leftover, bool answerClose,
                                   std::uint64_t readRate)
    : link_(link),
      copy_(copy),
      answerClose_(answerClose),
      readRate_(readRate),
      // Large buffers: one read from the client is one frame, with no allocation per message.
      buf_(std::max(kInitialBuffer, leftover.size())) {
  end_ = leftover.size();
  std::memcpy(buf_.data(), leftover.data(), end_);
#ifdef TCP_WINDOW_CLAMP
  if (readRate_ > 0) {
    // A small window, as a slow link's receiver offers: over loopback the window otherwise
    // opens only once a whole 64 KiB segment's room is free, seconds apart at a slow rate,
    // and the client's sending stalls in steps that no real link makes.
    const int window = 16 << 10;
    (void)::setsockopt(link_.client.lowest_layer().native_handle(), IPPROTO_TCP, TCP_WINDOW_CLAMP,
                       &window, sizeof window);
  }
#endif
}

// Reads more from the client after what is buffered; false when the client is gone. What
// the buffer holds for the device side goes out first.
template <class Stream>
awaitable<bool> ClientReader<Stream>::fill() {
  if (!co_await copy_.flush()) co_return false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto free = asio::buffer(buf_.data() + end_, buf_.size() - end_);
  if (readRate_ > 0) {
    // A twentieth of a second's worth at a time, each read when the rate allows it.
    const auto now = std::chrono::steady_clock::now();
    if (nextRead_ > now) co_await link_.waitUntil([&] { return link_.closed; }, nextRead_ - now);
    free = asio::buffer(free.data(), std::min<std::size_t>(free.size(), readRate_ / 20 + 1));
  }
  boost::system::error_code ec;
  std::size_t n = 0;
  // Over TLS, every record that has arrived is taken in at once, so that the device side gets
  // them in one write.
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    std::tie(ec, n) = co_await link_.client.readSome(free);
  } else {
    std::tie(ec, n) = co_await link_.client.async_read_some(free, kTuple);
  }
  if (ec) {
    if (!link_.closed && !link_.closeSeen) link_.fail("read: " + ec.message());
    co_return false;
  }
  end_ += n;
  growIfFull(buf_, end_);
  if (readRate_ > 0) {
    nextRead_ =
        std::chrono::steady_clock::now() + std::chrono::microseconds(n * 1'000'000 / readRate_);
  }
  co_return true;
}

template <class Stream>
awaitable<void> ClientReader<Stream>::run() {
  while (co_await readFrame()) {
  }
  co_await copy_.flush();
  link_.readerDone = true;
  // The client is gone or has closed: the device side ends with it.
  boost::system::error_code ignored;
  link_.device.close(ignored);
  link_.notify();
}

// Handles one client frame; false when reading is over.
template <class Stream>
awaitable<bool> ClientReader<Stream>::readFrame() {
  auto& rec = *link_.record;
  std::optional<FrameHeader> h;
  while (!(h = parseFrameHeader({buf_.data() + begin_, end_ - begin_})))
    if (!co_await fill()) co_return false;
  begin_ += h->size;
  rec.beginFrame(*h);
  const std::string_view why = frameViolation(*h, inMessage_);
  // Payload before anything but more data reaches the device side before it is handled.
  if (!why.empty() || (h->opcode != kBinary && h->opcode != kContinuation)) {
    if (!co_await copy_.flush()) co_return false;
  }
  if (!why.empty()) {
    co_await protocolError(why);
    co_return false;
  }
  if (h->opcode >= kClose) co_return co_await controlFrame(*h);

  if (h->opcode != kContinuation) {
    messageOpcode_ = h->opcode;
    if (h->opcode == kText && copy_.piping()) {
      rec.endFrame();
      link_.note("text message received");
      co_await link_.sendClose(closePayload(1003, "text messages are not supported"));
      link_.closeAll();
      co_return false;
    }
  }
  inMessage_ = !h->fin;
  std::uint64_t offset = 0;
  while (offset < h->length) {
    if (begin_ == end_ && !co_await fill()) co_return false;
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(h->length - offset, end_ - begin_));
    std::span<std::uint8_t> chunk(buf_.data() + begin_, n);
    unmask(chunk, h->key, offset);
    rec.framePayload(chunk);
    rec.bytesFromClient += n;
    begin_ += n;
    offset += n;
    // The payload stays where it was unmasked, in the read buffer, until the next fill().
    if (messageOpcode_ == kBinary && !co_await copy_.queue(chunk)) co_return false;
  }
  rec.endFrame();
  co_return true;
}

template <class Stream>
awaitable<bool> ClientReader<Stream>::controlFrame(const FrameHeader& h) {
  while (end_ - begin_ < h.length)
    if (!co_await fill()) co_return false;
  std::span<std::uint8_t> payload(buf_.data() + begin_, static_cast<std::size_t>(h.length));
  begin_ += payload.size();
  unmask(payload, h.key, 0);
  link_.record->framePayload(payload);
  link_.record->endFrame();
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (h.opcode == kPing) {
    co_await link_.sendFrame(kPong, text);
    co_return !link_.closed;
  }
  if (h.opcode == kPong) co_return true;
  if (auto why = closeViolation(payload); !why.empty()) {
    co_await protocolError(why);
    co_return false;
  }
  link_.closeSeen = true;
  link_.notify();
  if (!answerClose_) co_return true;  // stay silent; the client gives up by itself
  co_await link_.sendClose(text);
  link_.closeAll();
  co_return false;
}

template <class Stream>
awaitable<void> ClientReader<Stream>::protocolError(std::string_view why) {
  link_.record->endFrame();
  link_.note("protocol error: " + std::string(why));
  co_await link_.sendClose(closePayload(1002, why));
  link_.closeAll();
}

template class ClientReader<TcpSocket>;
template class ClientReader<TlsSocket>;

}  // namespace mwl
