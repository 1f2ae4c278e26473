// What a rule's "websocket" member makes the relay do once the 101 has gone out (README.md,
// "WebSocket rules"): the plan read from it, and the script of scripted misbehaviour (pings,
// odd frames, waits, streams, hang-ups) run before, or instead of, the copy to the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "frames.h"
#include "relay_link.h"

namespace mwl {

struct RelayPlan {
  const json::array* script = nullptr;
  bool pipe = true;  // copy to and from the device side (after the script)
  // The device side to connect to instead of the ticket's host and port.
  std::optional<std::pair<std::string, int>> connect;
  bool answerClose = true;                        // answer the client's close frame
  std::string endClose = closePayload(1000, "");  // the close sent when the device side ends
  std::optional<std::uint64_t> cutAfter;
  bool cutReset = false;
  std::uint64_t readRate = 0;  // bytes per second read from the client; 0: as they come
};

// The plan of `options` (checked when the rule was added); null: plain relaying.
RelayPlan readPlan(const json::object* options);

// Runs the script's actions in order, until they are done or the connection is closed.
template <class Stream>
boost::asio::awaitable<void> runScript(Link<Stream>& link, const json::array& script);

extern template boost::asio::awaitable<void> runScript<TcpSocket>(Link<TcpSocket>&,
                                                                  const json::array&);
extern template boost::asio::awaitable<void> runScript<TlsSocket>(Link<TlsSocket>&,
                                                                  const json::array&);

}  // namespace mwl
