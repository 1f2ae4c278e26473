// The process's one event loop. Everything asynchronous runs on it, on the main thread;
// synchronous commands drive it until their own task is done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace mw {

boost::asio::io_context& ioContext();

// Runs `task` on the loop until it finishes and returns its result. Other work on the loop
// (idle pooled connections, say) stays where it is. T need not be default-constructible.
template <class T>
T runSync(boost::asio::awaitable<T> task) {
  auto& io = ioContext();
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace mw
