/*
 * Runs one upgraded connection as two coroutines over a shared Link: one reads the client, the
 * other plays the script and then copies from the device side. They meet in DeviceCopy, where the
 * reader queues payload for the device. The connection is over once both have returned.
 */
#include "relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay_copy.h"
#include "relay_link.h"
#include "relay_reader.h"
#include "relay_script.h"

namespace mwl {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// What is sent to the client: the script, then (or instead) the device side.
template <class Stream>
awaitable<void> drive(Link<Stream>& link, DeviceCopy<Stream>& copy, const RelayPlan& plan) {
  if (plan.script) co_await runScript(link, *plan.script);
  // Called even when the script has ended the connection: run() then gives up piping and wakes a
  // reader waiting in queue().
  co_await copy.run();
}

}  // namespace

template <class Stream>
awaitable<void> runWebSocket(Stream& stream, std::string leftover, std::shared_ptr<WsRecord> record,
                             const json::object* options) {
  const RelayPlan plan = readPlan(options);
  Link<Stream> link(stream, std::move(record), co_await asio::this_coro::executor);
  link.cutAfter = plan.cutAfter;
  link.cutReset = plan.cutReset;
  DeviceCopy<Stream> copy(link, plan);
  ClientReader<Stream> reader(link, copy, leftover, plan.answerClose, plan.readRate);
  // One side returning does not stop the other, so each has to notice a closed link itself.
  co_await (reader.run() && drive(link, copy, plan));
  link.closeAll();
  link.record->done = true;
}

template awaitable<void> runWebSocket<TcpSocket>(TcpSocket&, std::string, std::shared_ptr<WsRecord>,
                                                 const json::object*);
template awaitable<void> runWebSocket<TlsSocket>(TlsSocket&, std::string, std::shared_ptr<WsRecord>,
                                                 const json::object*);

}  // namespace mwl
