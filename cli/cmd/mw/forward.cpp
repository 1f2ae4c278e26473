// The forward command: a listener on a local port, and for each connection it accepts a
// tunnel of its own, opened and carried on one of a set of loops.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/mw/commands.h"
#include "cmd/mw/config.h"
#include "cmd/mw/devices.h"
#include "cmd/mw/dial.h"
#include "cmd/mw/local_connection.h"
#include "cmd/mw/pipe.h"
#include "cmd/mw/target.h"
#include "core/loop.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/wait_queue.h"
#include "http/client.h"
#include "http/pool.h"
#include "os/os.h"

namespace mw {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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

  // Among the least busy loops, one that holds kept-alive connections ready, the most: the
  // ticket request and the upgrade go on them.
  LoopSet::Lease lease() { return loops_.leastLoaded(http::idleConnections); }
  // Opens a connection to `url` ahead on one of the loops, which the next lease then prefers.
  void openAheadTo(std::string url) {
    auto lease = loops_.leastLoaded();
    auto& loop = lease.loop();
    asio::post(loop, [url = std::move(url), held = std::move(lease)] { http::openAheadTo(url); });
  }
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
  // The wait for a turn to open and the relay's handshake share 30 seconds.
  Context ctx(std::chrono::seconds(30));
  auto& openings = asio::use_service<Openings>(ioContext());
  Result<std::unique_ptr<ws::Tunnel>> tunnel =
      Error(host + ":" + std::to_string(port) + " on " + escapeControls(device.Name) +
            ": timed out opening the tunnel");
  if (co_await openings.begin(ctx.deadline())) {
    ScopeExit turn([&openings] { openings.end(); });
    tunnel = co_await dial(ctx, std::move(config), std::move(host), port, std::move(device));
  }
  ctx.cancel();
  if (tunnel) {
    std::shared_ptr<ws::Tunnel> remote = std::move(*tunnel);
    co_await pipeBoth(local, remote);
    (void)co_await remote->close();
  } else {
    (void)os::writeStderr("mw: " + escapeMessage(tunnel.error().message()) + "\n");
  }
  local->close();
  loops.closed();
}

// Accepts the next connection onto the loop of `onto`. While this process or the system has no
// descriptor to spare it closes the process's idle connections, then waits and tries again, from
// 5 ms doubling up to a second (as Go's HTTP server does): the connections already open go on,
// and free descriptors as they end, while new ones wait in the listen queue. Any other failure is
// returned.
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> acceptWhenDescriptorsFree(
    tcp::acceptor& acceptor, asio::any_io_executor onto) {
  using std::chrono::milliseconds;
  asio::steady_timer pause(acceptor.get_executor());
  for (milliseconds wait(5);; wait = std::min(2 * wait, milliseconds(1000))) {
    auto [ec, socket] = co_await acceptor.async_accept(onto, asio::as_tuple(asio::use_awaitable));
    if (!os::outOfDescriptors(ec)) co_return std::tuple(ec, std::move(socket));
    http::Pool::closeIdleEverywhere(ioContext());
    pause.expires_after(wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Accepts each connection and starts its handler on the loop chosen for it (below). It runs on
// a loop of its own, which does nothing else, so no handshake or copy ever keeps it from taking
// the next connection off the listen queue.
asio::awaitable<Error> acceptLoop(tcp::acceptor& acceptor, ForwardLoops& loops, Config config,
                                  Device device, Target target) {
  // Whether an accepted socket can move to another loop: not on Windows before 8.1.
  bool movable = true;
  for (;;) {
    // The loop is chosen once a connection has come, so that it is the one that holds
    // connections ready then, and the socket moves there with nothing pending on it; where
    // sockets cannot move, before the wait, and the connection is accepted onto it.
    std::optional<LoopSet::Lease> early;
    if (!movable) early.emplace(loops.lease());
    // Chosen apart from the co_await: g++ 12 took the empty optional's arm of a conditional
    // written in its operand (UBSan saw a lease with no loop).
    asio::any_io_executor onto = acceptor.get_executor();
    if (early) onto = early->loop().get_executor();
    auto [ec, accepted] = co_await acceptWhenDescriptorsFree(acceptor, onto);
    if (ec) {
      co_return Error("accept 127.0.0.1:" + std::to_string(target.LocalPort) + ": " +
                      lowerFirst(ec.message()));
    }
    auto lease = early ? std::move(*early) : loops.lease();
    asio::any_io_executor loop = lease.loop().get_executor();
    tcp::socket socket = std::move(accepted);
    if (!early) {
      boost::system::error_code moveError;
      const auto handle = socket.release(moveError);
      if (moveError) {
        movable = false;
        loop = socket.get_executor();  // this one stays here, on the accepting loop
      } else {
        socket = tcp::socket(lease.loop(), tcp::v4(), handle);
      }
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

  // Each connection holds two descriptors (its own and its tunnel's); with none to spare, new
  // connections wait, so make that as rare as the system allows.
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
  // A queue for a burst of clients: 4096, which Linux caps at net.core.somaxconn (4096 by
  // default). SOMAXCONN is not that everywhere: musl's is 128, and a burst past the queue has its
  // connections dropped and tried again by the clients a second later.
  constexpr int kBacklog = 4096;
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return Error("listen " + local + ": " + lowerFirst(ec.message()));

  (void)os::writeStderr("Forwarding " + local + " \xe2\x86\x92 " + target->Host + ":" +
                        std::to_string(target->RemotePort) + " on " + escapeControls(device->Name) +
                        ". Ctrl-C to stop.\n");
  // Each ticket request and upgrade finds a kept-alive API connection ready on its loop: one
  // opened now for the first, and one opened in place of each that a tunnel takes over. The
  // device lookup's, on this thread, would only wait idle.
  http::openAhead(true);
  http::pool().clear();
  // A loop for each core carries the connections; this thread only accepts. When accepting
  // fails, the loops stop and their threads are joined before forward returns.
  ForwardLoops loops(ioContext(), std::thread::hardware_concurrency());
  loops.openAheadTo(config->API);
  return runSync(acceptLoop(acceptor, loops, *config, *device, *target));
}

}  // namespace mw
