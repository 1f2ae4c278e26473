// The proxy command: standard input into the tunnel and the tunnel to standard output, with
// the loop owning the tunnel and writing standard output.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/mw/commands.h"
#include "cmd/mw/config.h"
#include "cmd/mw/devices.h"
#include "cmd/mw/dial.h"
#include "cmd/mw/pieces.h"
#include "cmd/mw/standard_input.h"
#include "cmd/mw/target.h"
#include "core/loop.h"
#include "os/os.h"

namespace mw {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kOutputPieces = 4;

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

// Copies the tunnel to standard output while standard input is copied into it; the tunnel's
// end ends both.
Error joinStandardStreams(ws::Tunnel& tunnel) {
  StandardInput input(tunnel);
  Error result = runSync(copyOutput(tunnel));
  (void)runSync(tunnel.close());
  input.finish();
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
  return joinStandardStreams(**tunnel);
}

}  // namespace mw
