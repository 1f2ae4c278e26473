#include "cmd/mw/tunnel.h"

#include "cmd/mw/api.h"
#include "cmd/mw/commands.h"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/json.h"
#include "core/loop.h"
#include "core/text.h"
#include "core/wait_queue.h"
#include "http/http.h"
#include "os/os.h"

namespace mw {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A port field: an optional sign, then decimal digits, valued 1 to 65535.
std::optional<int> parsePort(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), 100000L);
  }
  if (negative) value = -value;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

Result<Target> parseTarget(std::string_view arg) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto colon = arg.find(':', start);
    fields.push_back(arg.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const Error invalid(quote(arg) + ": use PORT, LOCAL:PORT or LOCAL:HOST:PORT");
  if (fields.size() > 3) return invalid;
  auto local = parsePort(fields.front());
  if (!local) return invalid;
  auto remote = parsePort(fields.back());
  if (!remote) return invalid;
  return Target{*local, fields.size() == 3 ? std::string(fields[1]) : "127.0.0.1", *remote};
}

namespace {

struct TicketAnswer {
  std::string Ticket;
  std::string URL;
};

void bindFields(json::Fields& f, TicketAnswer& t) {
  f.add("ticket", t.Ticket);
  f.add("url", t.URL);
}

// `s` as one path segment: what a segment holds as it is (RFC 3986's unreserved characters,
// sub-delims, ":" and "@") stays, everything else is percent-encoded, and a segment of dots is
// encoded too, so that no ID can reach another endpoint.
std::string pathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kSegmentMarks = "-_~!$&'()*+,;=:@";
  const bool dots = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                kSegmentMarks.find(static_cast<char>(c)) != std::string_view::npos ||
                (c == '.' && !dots);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

constexpr std::size_t kRelayShown = 512;

}  // namespace

asio::awaitable<Result<std::unique_ptr<ws::Tunnel>>> dial(Context ctx, Config config,
                                                          std::string host, int port,
                                                          Device device) {
  std::string body =
      "{\"host\":" + json::encodeString(host) + ",\"port\":" + std::to_string(port) + "}";
  TicketAnswer ticket;
  auto into = json::bind(ticket);
  if (auto err =
          co_await callAsync(config, "POST", "/v1/devices/" + pathSegment(device.ID) + "/tcp",
                             std::move(body), into.get())) {
    co_return err;
  }
  auto opened = co_await ws::open(ticket.URL + "?t=" + ticket.Ticket, std::move(ctx));
  if (opened.tunnel) co_return std::move(opened.tunnel);
  if (opened.answerBody && !opened.answerBody->empty()) {
    auto text = std::string_view(*opened.answerBody).substr(0, kRelayShown);
    co_return Error(host + ":" + std::to_string(port) + " on " + device.Name + ": " +
                    std::string(trimSpace(text)));
  }
  co_return opened.error;
}

namespace {

constexpr std::size_t kPiece = 32768;
constexpr std::size_t kInputSlots = 4;
constexpr std::size_t kOutputPieces = 4;
constexpr std::size_t kFirstCopyBuffer = 4096;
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
    auto r = watch.readNow(slots);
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
    // Only straight after a readNow() that found nothing: what comes later wakes the wait.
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
      got = tunnel.readNow({buf.data() + used, std::min(kPiece, buf.size() - used)});
      used += got;
    }
    if (auto err = os::writeStdout({buf.data(), used})) co_return err;
    // While the relay sends faster than standard output takes it, every read above completes
    // at once: let the sender of standard input have its turn, or it waits for a lull. When
    // the next read is sure to wait on the loop, the sender has its turn then.
    if (!tunnel.readWaits()) {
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

namespace {

// An accepted TCP connection with a tunnel's read, write and close.
class LocalConnection {
 public:
  // The socket is non-blocking for readNow(); its asynchronous operations are not affected.
  explicit LocalConnection(tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // What has arrived, up to the buffer, without waiting: 0 when nothing has, and also at the
  // end or on a failure, which the next read() reports.
  std::size_t readNow(std::span<char> buf) {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    return ec ? 0 : n;
  }
  // Waits until a read would not wait (at once where the system cannot wait so).
  asio::awaitable<void> wait() {
    if constexpr (os::kReadinessWaits) {
      (void)co_await socket_.async_wait(tcp::socket::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
    }
    co_return;
  }

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error("read: " + lowerFirst(ec.message()));
    co_return n;
  }
  asio::awaitable<Error> write(std::span<const char> data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("write: " + lowerFirst(ec.message()));
    co_return Error();
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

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
// side a read takes at most 32 KiB; into the tunnel up to kInputSlots pieces of 32 KiB, each
// sent as a message of its own (as standard input's are), all in one write.
template <class From, class To>
asio::awaitable<void> copyTask(std::shared_ptr<From> from, std::shared_ptr<To> to,
                               std::shared_ptr<DoneSignal> done) {
  constexpr bool kToTunnel = std::is_same_v<To, ws::Tunnel>;
  constexpr std::size_t kMost = kToTunnel ? kPiece * kInputSlots : kPiece;
  std::size_t size = kFirstCopyBuffer;
  std::unique_ptr<char[]> buf;
  for (;;) {
    std::size_t n = buf ? from->readNow({buf.get(), size}) : 0;
    if (n == 0) {
      if (os::kReadinessWaits) buf.reset();  // a quiet connection gives its buffer back
      co_await from->wait();
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(size);
      auto r = co_await from->read({buf.get(), size});
      if (!r || *r == 0) break;
      n = *r;
    }
    if constexpr (kToTunnel) {
      std::array<std::span<const char>, kInputSlots> pieces;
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

// Copies a to b and b to a until the first direction ends; closes neither.
template <class A, class B>
asio::awaitable<void> pipeBoth(std::shared_ptr<A> a, std::shared_ptr<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<DoneSignal>(ex);
  asio::co_spawn(ex, copyTask(b, a, done), asio::detached);
  asio::co_spawn(ex, copyTask(a, b, done), asio::detached);
  if (!done->set) co_await done->wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The tunnels that one loop is opening at once. A burst of thousands of connections then
// reaches the service a few dozen at a time, each soon done, instead of all at once, when the
// relay's listen queue overflows and every handshake stalls until its time runs out.
class Openings : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Openings(asio::execution_context& owner) : service(owner) {}

  // Waits for a turn to open a tunnel until `deadline`; false when the deadline came first.
  // A turn given ends with end().
  asio::awaitable<bool> begin(Clock::time_point deadline) {
    if (running_ < kMostAtOnce) {
      ++running_;
      co_return true;
    }
    co_return co_await queue_.wait(deadline);
  }

  // Ends a turn: the first one waiting gets it.
  void end() {
    if (!queue_.wakeOne()) --running_;
  }

 private:
  static constexpr std::size_t kMostAtOnce = 32;

  void shutdown() override {}

  std::size_t running_ = 0;
  WaitQueue queue_;
};

// One turn of Openings, ended when it goes.
class OpeningTurn {
 public:
  explicit OpeningTurn(Openings& openings) : openings_(openings) {}
  ~OpeningTurn() { openings_.end(); }
  OpeningTurn(const OpeningTurn&) = delete;
  OpeningTurn& operator=(const OpeningTurn&) = delete;

 private:
  Openings& openings_;
};

// The loops that carry the forwarded connections, and how many of those are open across them.
// After the last connection of a burst has closed, if no other opens meanwhile: a second later,
// the memory that they took goes back to the system, and once the API connections that they
// kept alive have expired too, the loops are renewed (LoopSet::renewIdle), which gives back the
// rest. The allocator would keep what each loop's thread freed for that thread otherwise, and
// the loops a record for each socket they had open at once, so a forward left running after a
// burst would hold its peak for good. The second lets the copy tasks that outlive their handler
// end first, and spares connections that come one after another a release between each two.
class ForwardLoops {
 public:
  // `main`: the loop of the thread that takes the leases.
  ForwardLoops(asio::io_context& main, std::size_t count) : main_(main), loops_(count) {}

  LoopSet::Lease lease() { return loops_.leastLoaded(); }
  void opened() {
    count_.fetch_add(1, std::memory_order_relaxed);
    serial_.fetch_add(1, std::memory_order_relaxed);
  }
  void closed() {
    if (count_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
    asio::co_spawn(main_, afterBurst(serial_.load(std::memory_order_relaxed)), asio::detached);
  }

 private:
  // On the main loop. `last`: the serial of the last connection opened.
  asio::awaitable<void> afterBurst(std::uint64_t last) {
    asio::steady_timer wait(main_, std::chrono::seconds(1));
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (serial_.load(std::memory_order_relaxed) != last) co_return;
    os::releaseFreeMemory();
    wait.expires_after(http::kMaxIdleTime);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (serial_.load(std::memory_order_relaxed) != last) co_return;
    os::releaseFreeMemory([this] { loops_.renewIdle(); });
  }

  asio::io_context& main_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> serial_{0};  // connections opened so far
  LoopSet loops_;                         // last: its loops stop before what they use goes
};

// One accepted connection: its own tunnel, then both directions until one ends. Runs from
// start to end on the loop that `socket` belongs to, and counts there while it runs.
asio::awaitable<void> handleConnection(LoopSet::Lease /*held*/, ForwardLoops& loops,
                                       tcp::socket socket, Config config, Device device,
                                       std::string host, int port) {
  loops.opened();
  auto local = std::make_shared<LocalConnection>(std::move(socket));
  Context ctx(std::chrono::seconds(30));
  auto& openings = asio::use_service<Openings>(ioContext());
  Result<std::unique_ptr<ws::Tunnel>> tunnel = Error(
      host + ":" + std::to_string(port) + " on " + device.Name + ": timed out opening the tunnel");
  if (co_await openings.begin(ctx.deadline())) {
    OpeningTurn turn(openings);
    tunnel = co_await dial(ctx, std::move(config), std::move(host), port, std::move(device));
  }
  ctx.cancel();
  if (tunnel) {
    std::shared_ptr<ws::Tunnel> remote = std::move(*tunnel);
    co_await pipeBoth(local, remote);
    (void)co_await remote->close();
  } else {
    (void)os::writeStderr("mw: " + escapeControls(tunnel.error().message()) + "\n");
  }
  local->close();
  loops.closed();
}

// Accepts each connection straight onto the least busy of `loops` and starts its handler
// there. It runs on a loop of its own, which does nothing else, so no handshake or copy ever
// keeps it from taking the next connection off the listen queue.
asio::awaitable<Error> acceptLoop(tcp::acceptor& acceptor, ForwardLoops& loops, Config config,
                                  Device device, Target target) {
  for (;;) {
    auto lease = loops.lease();
    auto& loop = lease.loop();
    auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return Error("accept 127.0.0.1:" + std::to_string(target.LocalPort) + ": " +
                      lowerFirst(ec.message()));
    }
    asio::co_spawn(loop,
                   handleConnection(std::move(lease), loops, std::move(socket), config, device,
                                    target.Host, target.RemotePort),
                   asio::detached);
  }
}

}  // namespace

Error forward(const std::vector<std::string>& args) {
  if (args.size() != 2) return Error("usage: mw forward DEVICE [LOCAL:][HOST:]PORT");
  auto target = parseTarget(args[1]);
  if (!target) return target.error();
  auto config = loadConfig();
  if (!config) return config.error();
  auto device = findDevice(*config, args[0]);
  if (!device) return device.error();

  // Each connection holds two descriptors (its own and its tunnel's); a failed accept ends
  // forwarding, so make that as rare as the system allows.
  os::raiseOpenFileLimit();
  const std::string local = "127.0.0.1:" + std::to_string(target->LocalPort);
  tcp::acceptor acceptor(ioContext());
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(),
                         static_cast<unsigned short>(target->LocalPort));
  acceptor.open(at.protocol(), ec);
  if (ec) return Error("listen " + local + ": " + lowerFirst(ec.message()));
  if (auto err = os::prepareListener(acceptor.native_handle())) {
    return Error("listen " + local + ": " + err.message());
  }
  acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen " + local + ": " + lowerFirst(ec.message()));

  (void)os::writeStderr("Forwarding " + local + " \xe2\x86\x92 " + target->Host + ":" +
                        std::to_string(target->RemotePort) + " on " + escapeControls(device->Name) +
                        ". Ctrl-C to stop.\n");
  // A loop for each core carries the connections; this thread only accepts. When accepting
  // fails, the loops stop and their threads are joined before forward returns.
  ForwardLoops loops(ioContext(), std::thread::hardware_concurrency());
  return runSync(acceptLoop(acceptor, loops, *config, *device, *target));
}

}  // namespace mw
