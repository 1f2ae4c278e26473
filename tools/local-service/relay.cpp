#include "relay.h"

#include "buffers.h"
#include "text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace mwl {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Large buffers: one read from either side is one frame, with no allocation per message.
constexpr auto kCloseWait = 5s;
constexpr auto kConnectTimeout = 10s;
// A streamed message: a whole number of runs of the alphabet, so the stream reads on unbroken.
constexpr std::size_t kStreamFrame = 26 * 2520;

std::string generated(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

const json::value* member(const json::object* o, std::string_view key) {
  return o ? o->if_contains(key) : nullptr;
}

// One action of a script, read from its JSON form (checked when the rule was added).
struct Step {
  enum Kind { kFrame, kRaw, kWait, kWaitClose, kDrop, kStream, kCut } kind = kFrame;
  std::uint8_t opcode = 0;
  std::string bytes;  // the frame's payload, the raw bytes, or how to cut
  std::chrono::milliseconds wait{0};
  std::uint64_t count = 0;  // bytes to stream; 0: no end
};

Step readStep(const json::object& a) {
  auto str = [&](std::string_view key) { return std::string(a.at(key).as_string()); };
  auto ms = [&](std::string_view key) { return std::chrono::milliseconds(a.at(key).as_int64()); };
  if (a.contains("ping")) return {Step::kFrame, kPing, str("ping")};
  if (a.contains("ping_hex")) return {Step::kFrame, kPing, *fromHex(str("ping_hex"))};
  if (a.contains("pong")) return {Step::kFrame, kPong, str("pong")};
  if (a.contains("text")) return {Step::kFrame, kText, str("text")};
  if (a.contains("binary")) return {Step::kFrame, kBinary, str("binary")};
  if (a.contains("binary_hex")) return {Step::kFrame, kBinary, *fromHex(str("binary_hex"))};
  if (a.contains("binary_bytes"))
    return {Step::kFrame, kBinary,
            generated(static_cast<std::size_t>(a.at("binary_bytes").as_int64()))};
  if (a.contains("close")) {
    auto& code = a.at("close");
    if (code.is_null()) return {Step::kFrame, kClose, ""};
    std::string reason = a.contains("reason") ? str("reason") : "";
    return {Step::kFrame, kClose,
            closePayload(static_cast<std::uint16_t>(code.as_int64()), reason)};
  }
  if (a.contains("raw_hex")) return {Step::kRaw, 0, *fromHex(str("raw_hex"))};
  if (a.contains("wait_ms")) return {Step::kWait, 0, "", ms("wait_ms")};
  if (a.contains("wait_close")) return {Step::kWaitClose, 0, "", ms("wait_close")};
  if (a.contains("stream"))
    return {Step::kStream, 0, "", {}, static_cast<std::uint64_t>(a.at("stream").as_int64())};
  if (a.contains("cut")) return {Step::kCut, 0, str("cut")};
  return {Step::kDrop, 0, "", {}};
}

template <class Stream>
class Session {
 public:
  Session(Stream& ws, std::string leftover, std::shared_ptr<WsRecord> record,
          const json::object* options, asio::any_io_executor ex)
      : ws_(ws),
        device_(ex),
        rec_(std::move(record)),
        options_(options),
        rbuf_(std::max(kInitialBuffer, leftover.size())),
        wbuf_(kMaxHeaderSize + kInitialBuffer) {
    end_ = leftover.size();
    std::memcpy(rbuf_.data(), leftover.data(), end_);
    auto* script = member(options_, "script");
    if (script) script_ = &script->as_array();
    auto* pipe = member(options_, "pipe");
    // Data that arrives before the device side is connected waits for it rather than being lost.
    if (pipe ? pipe->as_bool() : script_ == nullptr) device_state_ = Device::kPending;
    // Where the device side really is: the ticket's host and port unless the rule says.
    connectHost_ = rec_->host;
    connectPort_ = rec_->port;
    if (auto* c = member(options_, "connect")) {
      auto hostPort = *splitHostPort(c->as_string());
      connectHost_ = hostPort.first;
      connectPort_ = hostPort.second;
    }
    rec_->connect = connectHost_ + ":" + std::to_string(connectPort_);
    if (auto* c = member(options_, "cut_after")) cutAfter_ = c->to_number<std::uint64_t>();
    if (auto* c = member(options_, "cut")) cutReset_ = c->as_string() == "reset";
    auto* answer = member(options_, "answer_close");
    answerClose_ = !answer || answer->as_bool();
    if (auto* e = member(options_, "end_close")) {
      auto& o = e->as_object();
      if (auto* c = o.if_contains("code")) {
        auto* r = o.if_contains("reason");
        endClose_ = closePayload(static_cast<std::uint16_t>(c->as_int64()),
                                 r ? std::string_view(r->as_string()) : "");
      } else {
        endClose_.clear();
      }
    }
  }

  awaitable<void> run() {
    co_await (readLoop() && drive());
    closeAll();
    rec_->done = true;
  }

 private:
  enum class Device { kNone, kPending, kReady, kFailed };

  // ---- waiting for state changes ----

  // Waits until pred() holds, or `limit` passes; any state change wakes every waiter to look.
  template <class Pred>
  awaitable<void> waitUntil(Pred pred, std::chrono::steady_clock::duration limit) {
    if (pred()) co_return;
    asio::steady_timer timer(device_.get_executor(), limit);
    auto deadline = timer.expiry();
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      waiters_.push_back(&timer);
      co_await timer.async_wait(kTuple);
      std::erase(waiters_, &timer);
      timer.expires_at(deadline);
    }
  }
  void notify() {
    for (auto* t : waiters_) t->cancel();
  }

  // ---- writing ----

  // Sends bytes as they are; frames from different tasks never interleave.
  awaitable<bool> send(asio::const_buffer bytes) {
    co_await waitUntil([&] { return !writing_ || closed_; }, std::chrono::hours(24));
    if (closed_ || cutDone_) co_return false;
    writing_ = true;
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      std::tie(ec, std::ignore) = co_await ws_.write(bytes);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(ws_, bytes, kTuple);
    }
    writing_ = false;
    notify();
    if (ec) {
      fail("write: " + ec.message());
      co_return false;
    }
    co_return true;
  }
  awaitable<bool> sendFrame(std::uint8_t opcode, std::string_view payload) {
    std::string frame = makeFrame(opcode, payload);
    co_return co_await send(asio::buffer(frame));
  }
  awaitable<void> sendClose(std::string_view payload) {
    if (closeSent_) co_return;
    closeSent_ = true;
    co_await sendFrame(kClose, payload);
  }

  // Keeps the first reason the connection went wrong.
  void note(std::string why) {
    if (rec_->error.empty()) rec_->error = std::move(why);
  }
  void fail(std::string why) {
    note(std::move(why));
    closeAll();
  }
  void closeAll() {
    boost::system::error_code ignored;
    if (!closed_) {
      closed_ = true;
      ws_.lowest_layer().close(ignored);
    }
    device_.close(ignored);
    notify();
  }

  // ---- reading the client ----

  // Reads more from the client after what is buffered; false when the client is gone. What
  // the buffer holds for the device side goes out first.
  awaitable<bool> fill() {
    if (!co_await flushToDevice()) co_return false;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0 && end_ == rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const auto free = asio::buffer(rbuf_.data() + end_, rbuf_.size() - end_);
    boost::system::error_code ec;
    std::size_t n = 0;
    // Over TLS, every record that has arrived is taken in at once, so that the device side gets
    // them in one write.
    if constexpr (std::is_same_v<Stream, TlsSocket>) {
      std::tie(ec, n) = co_await ws_.readSome(free);
    } else {
      std::tie(ec, n) = co_await ws_.async_read_some(free, kTuple);
    }
    if (ec) {
      if (!closed_ && !closeSeen_) fail("read: " + ec.message());
      co_return false;
    }
    end_ += n;
    growIfFull(rbuf_, end_);
    co_return true;
  }

  awaitable<void> readLoop() {
    while (co_await readFrame()) {
    }
    co_await flushToDevice();
    readerDone_ = true;
    // The client is gone or has closed: the device side ends with it.
    boost::system::error_code ignored;
    device_.close(ignored);
    notify();
  }

  // Handles one client frame; false when reading is over.
  awaitable<bool> readFrame() {
    std::optional<FrameHeader> h;
    while (!(h = parseFrameHeader({rbuf_.data() + begin_, end_ - begin_})))
      if (!co_await fill()) co_return false;
    begin_ += h->size;
    rec_->beginFrame(*h);
    const std::string_view why = frameViolation(*h, inMessage_);
    // Payload before anything but more data reaches the device side before it is handled.
    if (!why.empty() || (h->opcode != kBinary && h->opcode != kContinuation)) {
      if (!co_await flushToDevice()) co_return false;
    }
    if (!why.empty()) {
      co_await protocolError(why);
      co_return false;
    }
    if (h->opcode >= kClose) co_return co_await controlFrame(*h);

    if (h->opcode != kContinuation) {
      messageOpcode_ = h->opcode;
      if (h->opcode == kText && piping()) {
        rec_->endFrame();
        note("text message received");
        co_await sendClose(closePayload(1003, "text messages are not supported"));
        closeAll();
        co_return false;
      }
    }
    inMessage_ = !h->fin;
    std::uint64_t offset = 0;
    while (offset < h->length) {
      if (begin_ == end_ && !co_await fill()) co_return false;
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(h->length - offset, end_ - begin_));
      std::span<std::uint8_t> chunk(rbuf_.data() + begin_, n);
      unmask(chunk, h->key, offset);
      rec_->framePayload(chunk);
      rec_->bytesFromClient += n;
      begin_ += n;
      offset += n;
      if (messageOpcode_ == kBinary && !co_await toDevice(chunk)) co_return false;
    }
    rec_->endFrame();
    co_return true;
  }

  // Copies payload to the device side once it is connected; dropped when not piping. The
  // payload stays where it was unmasked, in the read buffer, and the payload of every frame
  // that buffer holds goes out in one write before the next read from the client.
  awaitable<bool> toDevice(std::span<const std::uint8_t> bytes) {
    co_await waitUntil([&] { return device_state_ != Device::kPending || closed_; },
                       std::chrono::hours(24));
    if (device_state_ != Device::kReady) co_return !closed_;
    forDevice_.push_back(asio::buffer(bytes.data(), bytes.size()));
    co_return true;
  }
  awaitable<bool> flushToDevice() {
    if (forDevice_.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(device_, forDevice_, kTuple);
    forDevice_.clear();
    co_return !ec;
  }

  awaitable<bool> controlFrame(const FrameHeader& h) {
    while (end_ - begin_ < h.length)
      if (!co_await fill()) co_return false;
    std::span<std::uint8_t> payload(rbuf_.data() + begin_, static_cast<std::size_t>(h.length));
    begin_ += payload.size();
    unmask(payload, h.key, 0);
    rec_->framePayload(payload);
    rec_->endFrame();
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (h.opcode == kPing) {
      co_await sendFrame(kPong, text);
      co_return !closed_;
    }
    if (h.opcode == kPong) co_return true;
    if (auto why = closeViolation(payload); !why.empty()) {
      co_await protocolError(why);
      co_return false;
    }
    closeSeen_ = true;
    notify();
    if (!answerClose_) co_return true;  // stay silent; the client gives up by itself
    co_await sendClose(text);
    closeAll();
    co_return false;
  }

  awaitable<void> protocolError(std::string_view why) {
    rec_->endFrame();
    note("protocol error: " + std::string(why));
    co_await sendClose(closePayload(1002, why));
    closeAll();
  }

  bool piping() const { return device_state_ != Device::kNone; }

  // ---- the script, then the device side ----

  awaitable<void> drive() {
    if (script_) co_await runScript();
    if (device_state_ != Device::kPending) co_return;
    if (!closed_ && !closeSent_) {
      co_await pipe();
    } else {
      device_state_ = Device::kNone;
      notify();
    }
  }

  awaitable<void> runScript() {
    for (auto& step : *script_) {
      if (closed_) co_return;
      Step st = readStep(step.as_object());
      switch (st.kind) {
        case Step::kFrame:
          if (st.opcode == kClose) {
            co_await sendClose(st.bytes);
          } else {
            co_await sendFrame(st.opcode, st.bytes);
          }
          break;
        case Step::kRaw:
          co_await send(asio::buffer(st.bytes));
          break;
        case Step::kWait:
          co_await waitUntil([&] { return closed_; }, st.wait);
          break;
        case Step::kWaitClose:
          co_await waitUntil([&] { return closeSeen_ || closed_; }, st.wait);
          break;
        case Step::kDrop:
          closeAll();
          break;
        case Step::kStream:
          co_await stream(st.count);
          break;
        case Step::kCut:
          co_await cut(st.bytes == "reset");
          break;
      }
    }
  }

  // Binary messages of generated bytes, as fast as the client takes them, until `total` have
  // gone (0: without end) or the client closes: then its close is answered at once, not after
  // the stream.
  awaitable<void> stream(std::uint64_t total) {
    const std::string full = makeFrame(kBinary, generated(kStreamFrame));
    for (std::uint64_t sent = 0; !closed_ && !closeSeen_ && (total == 0 || sent < total);) {
      const std::size_t n = static_cast<std::size_t>(
          total == 0 ? kStreamFrame : std::min<std::uint64_t>(kStreamFrame, total - sent));
      const bool ok = n == kStreamFrame ? co_await send(asio::buffer(full))
                                        : co_await sendFrame(kBinary, generated(n));
      if (!ok) co_return;
      sent += n;
      if (co_await sentToClient(n)) co_return;
    }
  }

  // Counts data sent to the client; true when that reached `cut_after` and the connection was cut.
  awaitable<bool> sentToClient(std::size_t n) {
    rec_->bytesToClient += n;
    if (!cutAfter_ || rec_->bytesToClient < *cutAfter_) co_return false;
    cutAfter_.reset();
    co_await cut(cutReset_);
    co_return true;
  }

  // Hangs up on the client without a close frame (nor TLS's close_notify): a reset at once, or
  // a plain end of the stream after everything sent so far, then waits for the client to go.
  awaitable<void> cut(bool reset) {
    if (closed_) co_return;
    note(reset ? "cut: reset" : "cut: close");
    boost::system::error_code ignored;
    if (reset) {
      ws_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      closeAll();
      co_return;
    }
    co_await waitUntil([&] { return !writing_ || closed_; }, std::chrono::hours(24));
    // Closing with unread data in the socket would reset it: end the sending side only.
    ws_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    cutDone_ = true;
    co_await waitUntil([&] { return readerDone_ || closed_; }, 2 * kCloseWait);
    closeAll();
  }

  awaitable<void> pipe() {
    std::string why = co_await connectDevice();
    device_state_ = why.empty() ? Device::kReady : Device::kFailed;
    notify();
    if (!why.empty()) {
      note(why);
      co_await sendClose(closePayload(1011, why.substr(0, 123)));
    } else {
      co_await deviceToClient();
    }
    // Give the client a moment to answer our close, then hang up.
    co_await waitUntil([&] { return closeSeen_ || readerDone_ || closed_; }, kCloseWait);
    closeAll();
  }

  awaitable<std::string> connectDevice() {
    const std::string& target = rec_->connect;
    asio::ip::tcp::resolver resolver(device_.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(connectHost_, std::to_string(connectPort_), kTuple);
    if (closed_) co_return "client gone";
    if (rec) co_return "cannot resolve " + target + ": " + rec.message();
    asio::steady_timer timer(device_.get_executor(), kConnectTimeout);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) device_.close(ec);
    });
    auto [ec, ep] = co_await asio::async_connect(device_, endpoints, kTuple);
    timer.cancel();
    // Connecting reopens the socket, so a client that left meanwhile must be checked for here.
    if (closed_) {
      device_.close(ec);
      co_return "client gone";
    }
    if (ec) co_return "cannot connect to " + target + ": " + ec.message();
    device_.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return "";
  }

  // Each read from the device becomes one binary message, framed in place in front of the data.
  awaitable<void> deviceToClient() {
    for (;;) {
      auto [ec, n] = co_await device_.async_read_some(
          asio::buffer(wbuf_.data() + kMaxHeaderSize, wbuf_.size() - kMaxHeaderSize), kTuple);
      if (ec) {
        if (closed_) co_return;
        if (ec == asio::error::eof) {
          co_await sendClose(endClose_);
        } else {
          note("device side: " + ec.message());
          co_await sendClose(closePayload(1011, "device connection failed"));
        }
        co_return;
      }
      std::uint8_t head[kMaxHeaderSize];
      std::size_t hs = writeFrameHeader(head, true, 0, kBinary, n);
      std::memcpy(wbuf_.data() + kMaxHeaderSize - hs, head, hs);
      if (!co_await send(asio::buffer(wbuf_.data() + kMaxHeaderSize - hs, hs + n))) co_return;
      growIfFull(wbuf_, kMaxHeaderSize + n);
      if (co_await sentToClient(n)) co_return;
    }
  }

  Stream& ws_;
  asio::ip::tcp::socket device_;
  std::shared_ptr<WsRecord> rec_;
  const json::object* options_;
  const json::array* script_ = nullptr;
  bool answerClose_ = true;
  std::string connectHost_;
  int connectPort_ = 0;
  std::string endClose_ = closePayload(1000, "");
  std::optional<std::uint64_t> cutAfter_;  // cut the connection once this much data went out
  bool cutReset_ = false;
  bool cutDone_ = false;  // our sending side has ended: nothing more goes out

  std::vector<std::uint8_t> rbuf_, wbuf_;
  std::size_t begin_ = 0, end_ = 0;
  std::vector<asio::const_buffer> forDevice_;  // unmasked payload in rbuf_, not yet written
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = kBinary;

  Device device_state_ = Device::kNone;
  bool writing_ = false, closeSent_ = false, closeSeen_ = false, closed_ = false,
       readerDone_ = false;
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace

template <class Stream>
awaitable<void> runWebSocket(Stream& stream, std::string leftover, std::shared_ptr<WsRecord> record,
                             const json::object* options) {
  Session<Stream> session(stream, std::move(leftover), std::move(record), options,
                          co_await asio::this_coro::executor);
  co_await session.run();
}

template awaitable<void> runWebSocket<TcpSocket>(TcpSocket&, std::string, std::shared_ptr<WsRecord>,
                                                 const json::object*);
template awaitable<void> runWebSocket<TlsSocket>(TlsSocket&, std::string, std::shared_ptr<WsRecord>,
                                                 const json::object*);

}  // namespace mwl
