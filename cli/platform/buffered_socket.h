// A TCP socket with a read-ahead buffer and held writes: the layer beneath TLS.
//
// TLS reads and writes records of at most 16 KiB, and Asio's TLS stream moves each record
// through the layer below in its own call. Over a plain socket that is one system call per
// record each way. Here one read takes in everything that has arrived (many records), and a
// writer that holds its writes sends a whole batch of records with one call when it flushes.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace mw::http {

class BufferedSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;
  using lowest_layer_type = Socket::lowest_layer_type;

  // One read takes in up to this much.
  static constexpr std::size_t kReadAhead = 128 << 10;

  explicit BufferedSocket(Socket socket)
      : socket_(std::move(socket)), state_(std::make_shared<State>()) {}

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // Bytes read ahead and not yet taken.
  std::size_t buffered() const { return state_->inEnd - state_->inPos; }

  // From now until flush(), writes are kept in memory and complete at once.
  void hold() { state_->holding = true; }

  // Sends what was held, and whatever is written meanwhile, then stops holding. One flush at a
  // time; the socket must not move until it is done.
  boost::asio::awaitable<boost::system::error_code> flush() {
    State& s = *state_;
    s.holding = false;
    s.flushing = true;
    boost::system::error_code ec;
    while (!ec && !s.out.empty()) {
      std::swap(s.out, s.sending);
      std::tie(ec, std::ignore) =
          co_await boost::asio::async_write(socket_, boost::asio::buffer(s.sending),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      s.sending.clear();
    }
    s.flushing = false;
    s.out.clear();
    co_return ec;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          State* s = state_.get();
          if (s->inPos < s->inEnd || boost::asio::buffer_size(b) == 0) {
            complete(std::move(handler), {}, s->take(b));
            return;
          }
          if (s->in.empty()) s->in.resize(kReadAhead);
          s->inPos = s->inEnd = 0;
          // The state goes with the read, so that an aborted one never touches freed memory.
          socket_.async_read_some(boost::asio::buffer(s->in),
                                  [s = state_, b, h = std::move(handler)](
                                      boost::system::error_code ec, std::size_t n) mutable {
                                    s->inEnd = n;
                                    std::size_t got = ec ? 0 : s->take(b);
                                    std::move(h)(ec, got);
                                  });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          State* s = state_.get();
          if (!s->holding && !s->flushing) {
            socket_.async_write_some(b, std::move(handler));
            return;
          }
          // Queued behind the held bytes, so that records leave in the order they were made.
          const std::size_t n = boost::asio::buffer_size(b);
          const std::size_t at = s->out.size();
          s->out.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(s->out.data() + at, n), b);
          complete(std::move(handler), {}, n);
        },
        token, buffers);
  }

 private:
  struct State {
    std::vector<char> in;
    std::size_t inPos = 0, inEnd = 0;
    std::vector<char> out, sending;
    bool holding = false, flushing = false;

    template <class Buffers>
    std::size_t take(const Buffers& b) {
      std::size_t n =
          boost::asio::buffer_copy(b, boost::asio::buffer(in.data() + inPos, inEnd - inPos));
      inPos += n;
      return n;
    }
  };

  // Completes without blocking, but never inside the initiating call.
  template <class Handler>
  void complete(Handler&& handler, boost::system::error_code ec, std::size_t n) {
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::post(ex, boost::asio::append(std::forward<Handler>(handler), ec, n));
  }

  Socket socket_;
  std::shared_ptr<State> state_;
};

}  // namespace mw::http
