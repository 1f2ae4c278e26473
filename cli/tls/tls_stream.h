// TLS over a byte stream, with OpenSSL's records moved through buffers of our own.
//
// A read takes in everything the layer below has ready (up to 128 KiB) and decrypts as many
// records as the caller's buffer holds, in one step; a write encrypts the whole buffer into
// records and hands them all to the layer below in one call. Asio's own TLS stream moves one
// record per step through a BIO pair, with two extra copies and a turn of the event loop for
// each 16 KiB.
//
// One reader and one writer may be busy at once. Records that the reading side makes (a key
// update's answer, an alert) queue behind whatever is being sent, so records leave in order;
// reading never waits for them to go out. Closing the lowest layer makes every pending
// operation finish with an error.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/byte_stream.h"
#include "core/signal.h"
#include "os/os.h"
#include "tls/bio.h"
#include "tls/socket_io.h"

namespace mw::tls {

template <class Next>
class TlsStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using Outcome = std::tuple<boost::system::error_code, std::size_t>;
  enum class Side { kClient, kServer };

  // One read from the layer below takes in up to what the buffer holds: at first kMinReadAhead,
  // doubled after each read that fills it, up to kReadAhead. Over a socket, a stream that has
  // nothing left to decrypt gives the buffer back while it waits for more, so an idle
  // connection holds no read buffer; it comes back, at the size reached, when bytes arrive.
  static constexpr std::size_t kMinReadAhead = 16 << 10;
  static constexpr std::size_t kReadAhead = 128 << 10;
  // Records waiting to go out are made in buffers kept between writes up to this size; larger
  // ones are given back once sent.
  static constexpr std::size_t kKeepOut = 16 << 10;

  TlsStream(Next next, SSL_CTX* ctx) : state_(std::make_shared<State>(std::move(next), ctx)) {}
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Like a socket's, destruction ends the connection; operations still pending then fail.
  ~TlsStream() {
    static_assert(ByteStream<TlsStream>);  // here, where the class is complete
    close();
  }

  executor_type get_executor() { return state_->next.get_executor(); }
  Next& next_layer() { return state_->next; }
  lowest_layer_type& lowest_layer() { return state_->next.lowest_layer(); }
  SSL* native_handle() { return state_->ssl; }

  // The handshake, as the client or the server; bounding it is the caller's (close the lowest
  // layer).
  boost::asio::awaitable<boost::system::error_code> handshake(Side side) {
    auto s = state_;
    side == Side::kClient ? SSL_set_connect_state(s->ssl) : SSL_set_accept_state(s->ssl);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(s->ssl);
      const bool wantRead = r != 1 && SSL_get_error(s->ssl, r) == SSL_ERROR_WANT_READ;
      boost::system::error_code ec;
      if (r != 1 && !wantRead) ec = detail::failure(s->ssl, r);
      // What the handshake made goes out first, an alert on failure included.
      if (!s->io.out.empty()) {
        if (auto sent = co_await sendAll(s); sent && !ec) co_return sent;
      }
      if (r == 1) co_return boost::system::error_code();
      if (!wantRead) co_return ec;
      if (auto got = co_await takeIn(s)) co_return got;
    }
  }

  // Bytes that arrived and were not yet read: records not yet decrypted, and decrypted bytes.
  // Part of a record that OpenSSL holds counts as one.
  std::size_t buffered() const {
    std::size_t n = state_->io.inEnd - state_->io.inPos;
    n += static_cast<std::size_t>(SSL_pending(state_->ssl));
    if (n == 0 && SSL_has_pending(state_->ssl) == 1) n = 1;
    return n;
  }

  // The byte stream contract (core/byte_stream.h), beside readSome: nextReadWouldWait,
  // waitReadable and tryRead.

  // Sure to wait only when nothing is held here, no end or failure was met, and the last look
  // at the socket found it empty.
  bool nextReadWouldWait() const {
    return state_->socketFoundEmpty && buffered() == 0 && !state_->readFailure &&
           !state_->io.inEnded;
  }

  // Holds no read buffer while it waits for the socket. At once when bytes are held here
  // already, when the end or a failure was met, or when the layer below is not a socket that
  // can be waited on so. Not while a read runs.
  boost::asio::awaitable<void> waitReadable() {
    if constexpr (os::kReadinessWaits && requires {
                    state_->next.async_wait(Next::wait_read, boost::asio::use_awaitable);
                  }) {
      auto s = state_;
      if (buffered() == 0 && !s->readFailure && !s->io.inEnded) {
        s->io.in.release();
        s->io.inPos = s->io.inEnd = 0;
        // A failed wait is a closed socket, which the next read meets.
        (void)co_await s->next.async_wait(Next::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        s->socketFoundEmpty = false;
      }
    }
    co_return;
  }

  // Reads at least one byte into `buffer` (nothing for an empty one): as many as have arrived
  // and fit.
  boost::asio::awaitable<Outcome> readSome(boost::asio::mutable_buffer buffer) {
    auto s = state_;
    return readSomeOn(std::move(s), buffer);
  }

  // Takes the whole records that have arrived, here or (when it can tell without waiting) in
  // the layer below, decrypted up to the buffer's size; a failure is kept for the next
  // readSome, which reports it.
  std::size_t tryRead(std::span<char> buffer) {
    State& s = *state_;
    if (buffer.empty() || s.readFailure) return 0;
    const boost::asio::mutable_buffer into(buffer.data(), buffer.size());
    std::size_t got = decrypt(state_, into);
    if (got == 0 && !s.readFailure && !s.io.inEnded) {
      detail::Io& io = s.io;
      makeRoom(s);
      boost::system::error_code ec;
      const std::size_t n =
          tryReadNext(s.next, {io.in.data() + io.inEnd, io.in.size() - io.inEnd}, ec);
      (void)took(s, n, ec);
      s.socketFoundEmpty = ec == boost::asio::error::would_block;
      if (ec == boost::asio::error::eof) {
        io.inEnded = true;  // OpenSSL tells a close_notify from a cut, as in readSome
      } else if (ec && ec != boost::asio::error::would_block) {
        s.readFailure = ec;
      }
      if (n > 0 || io.inEnded) got = decrypt(state_, into);
    }
    return got;
  }

  // Writes all of `buffer`: its records leave in one call to the layer below.
  boost::asio::awaitable<Outcome> write(boost::asio::const_buffer buffer) {
    auto s = state_;
    co_return co_await writeOn(std::move(s), &buffer, &buffer + 1);
  }

  // Asio's stream operations, for Asio's and Beast's algorithms. A read fills the first buffer
  // of the sequence; a write takes the whole sequence.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = state_](auto handler, const Buffers& b) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b); ++it) {
            if (it->size() != 0) {
              first = *it;
              break;
            }
          }
          spawn(s, readSomeOn(s, first), std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = state_](auto handler, const Buffers& b) {
          std::vector<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(b),
                                                      boost::asio::buffer_sequence_end(b));
          spawn(s, writeList(s, std::move(list)), std::move(handler));
        },
        token, buffers);
  }

 private:
  struct State {
    State(Next n, SSL_CTX* ctx) : next(std::move(n)), ssl(SSL_new(ctx)), wake(next.get_executor()) {
      if (ssl == nullptr) throw std::bad_alloc();
      BIO* bio = detail::makeBio(io);
      if (bio == nullptr) {
        SSL_free(ssl);
        throw std::bad_alloc();
      }
      SSL_set_bio(ssl, bio, bio);  // one reference, for reading and writing
    }
    ~State() { SSL_free(ssl); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Next next;
    SSL* ssl;
    detail::Io io;
    std::size_t readAhead = kMinReadAhead;  // the size of io.in when it is next made
    boost::system::error_code readFailure;  // the first read failure, for every later read
    // The last look at the socket found it empty, and there has been no wait since: the next
    // read waits first instead of asking again. The wait itself shows what came meanwhile (the
    // reactor re-arms the descriptor, which reports it readable at once).
    bool socketFoundEmpty = false;

    // Sending: one pump at a time moves io.out to the layer below, batch by batch.
    std::vector<char> sending;
    bool pumping = false;
    std::size_t sent = 0;  // bytes of records handed down so far
    boost::system::error_code sendFailure;
    Signal wake;  // a writer waiting for someone else's pump
  };
  using StatePtr = std::shared_ptr<State>;

  template <class Op, class Handler>
  static void spawn(const StatePtr& s, Op op, Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, s->next.get_executor());
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::co_spawn(
        s->next.get_executor(), std::move(op),
        boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(
                      ex, [h = std::move(handler)](std::exception_ptr e, Outcome r) mutable {
                        if (e) std::get<0>(r) = boost::asio::error::no_memory;
                        std::move(h)(std::get<0>(r), std::get<1>(r));
                      })));
  }

  static boost::asio::awaitable<Outcome> readNext(Next& next, boost::asio::mutable_buffer b) {
    if constexpr (requires { next.readSome(b); }) {
      co_return co_await next.readSome(b);
    } else {
      co_return co_await next.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  static boost::asio::awaitable<Outcome> writeNext(Next& next, boost::asio::const_buffer b) {
    if constexpr (requires { next.write(b); }) {
      co_return co_await next.write(b);
    } else {
      co_return co_await boost::asio::async_write(
          next, b, wholeRest, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // What the layer below has ready now, without waiting: the bytes that its own tryRead gives,
  // or, for a socket, what the system already holds. A non-blocking socket is simply read
  // (one system call, not two); its end or failure is set in `ec` (would_block when it holds
  // nothing). Otherwise failures show at the next real read.
  static std::size_t tryReadNext(Next& next, std::span<char> b, boost::system::error_code& ec) {
    if constexpr (ByteStream<Next>) {
      return next.tryRead(b);
    } else {
      const boost::asio::mutable_buffer into(b.data(), b.size());
      if (next.non_blocking()) return next.read_some(into, ec);
      return readAvailable(next, into);
    }
  }

  // Moves what OpenSSL has not taken to the front of io.in, and makes room after it.
  static void makeRoom(State& s) {
    detail::Io& io = s.io;
    if (io.inPos == io.inEnd) {
      io.inPos = io.inEnd = 0;
    } else if (io.inPos > 0) {
      std::memmove(io.in.data(), io.in.data() + io.inPos, io.inEnd - io.inPos);
      io.inEnd -= io.inPos;
      io.inPos = 0;
    }
    if (io.in.empty()) io.in.resize(s.readAhead);
    // OpenSSL takes all there is before it asks for more, so this never grows; but a read into
    // no room would spin.
    if (io.inEnd == io.in.size()) io.in.resize(io.in.size() * 2);
  }

  // More bytes from the layer below into io.in. End of file there is an error here.
  static boost::asio::awaitable<boost::system::error_code> takeIn(StatePtr s) {
    detail::Io& io = s->io;
    // With a reactor, waiting for a socket to become readable needs no buffer: with nothing
    // held, take what the socket has without waiting, and if it has nothing, give the buffer
    // back while waiting for more.
    if constexpr (os::kReadinessWaits && requires {
                    s->next.non_blocking();
                    Next::wait_read;
                  }) {
      boost::system::error_code ec;
      if (io.inPos == io.inEnd && !s->next.non_blocking()) s->next.non_blocking(true, ec);
      if (io.inPos == io.inEnd && !ec) {
        for (;;) {
          if (!io.in.empty() && !s->socketFoundEmpty) {
            io.inPos = io.inEnd = 0;
            const std::size_t n =
                s->next.read_some(boost::asio::buffer(io.in.data(), io.in.size()), ec);
            if (ec != boost::asio::error::would_block) co_return took(*s, n, ec);
          }
          io.in.release();
          io.inPos = io.inEnd = 0;
          std::tie(ec) = co_await s->next.async_wait(
              Next::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
          s->socketFoundEmpty = false;
          if (ec) co_return ec;
          io.in.resize(s->readAhead);
        }
      }
    }
    makeRoom(*s);
    auto [ec, n] = co_await readNext(
        s->next, boost::asio::buffer(io.in.data() + io.inEnd, io.in.size() - io.inEnd));
    co_return took(*s, n, ec);
  }

  // Counts `n` bytes read into io.in, and grows the next read's room after a read that filled
  // it.
  static boost::system::error_code took(State& s, std::size_t n, boost::system::error_code ec) {
    detail::Io& io = s.io;
    io.inEnd += n;
    if (io.inEnd == io.in.size() && io.in.size() < kReadAhead) {
      io.in.resize(io.in.size() * 2);
      s.readAhead = io.in.size();
    }
    return ec;
  }

  // Decrypts every whole record that has arrived, as far as `b` goes; a failure is kept in
  // readFailure.
  static std::size_t decrypt(const StatePtr& s, boost::asio::mutable_buffer b) {
    char* data = static_cast<char*>(b.data());
    const detail::Io& io = s->io;
    std::size_t got = 0;
    while (got < b.size()) {
      // With nothing to take in, OpenSSL would only set up a record buffer, which it then
      // keeps while the connection waits.
      if (io.inPos == io.inEnd && !io.inEnded && SSL_has_pending(s->ssl) != 1) break;
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(s->ssl, data + got, b.size() - got, &n);
      if (r == 1) {
        got += n;
        continue;
      }
      if (SSL_get_error(s->ssl, r) != SSL_ERROR_WANT_READ) {
        s->readFailure = detail::failure(s->ssl, r);
      }
      break;
    }
    // Reading may have made records of its own to send; they must not wait for a writer. The
    // flag is taken here, not in the pump's first step: when that step runs is up to co_spawn,
    // and a writer coming first must not start a second pump.
    if (!s->io.out.empty() && !s->pumping) {
      s->pumping = true;
      boost::asio::co_spawn(s->next.get_executor(), pump(s), boost::asio::detached);
    }
    return got;
  }

  static boost::asio::awaitable<Outcome> readSomeOn(StatePtr s, boost::asio::mutable_buffer b) {
    std::size_t got = 0;
    while (got == 0 && b.size() != 0) {
      if (s->readFailure) co_return Outcome{s->readFailure, 0};
      got = decrypt(s, b);
      if (got > 0 || s->readFailure) break;
      if (auto ec = co_await takeIn(s)) {
        if (ec == boost::asio::error::eof && !s->io.inEnded) {
          // OpenSSL tells a close_notify from a cut: let it see the end.
          s->io.inEnded = true;
          continue;
        }
        // An end that OpenSSL did not take as one: never ask the layer below again.
        s->readFailure = ec == boost::asio::error::eof ? detail::truncated() : ec;
      }
    }
    co_return Outcome{got > 0 ? boost::system::error_code() : s->readFailure, got};
  }

  static boost::asio::awaitable<Outcome> writeList(StatePtr s,
                                                   std::vector<boost::asio::const_buffer> list) {
    co_return co_await writeOn(std::move(s), list.data(), list.data() + list.size());
  }

  static boost::asio::awaitable<Outcome> writeOn(StatePtr s, const boost::asio::const_buffer* begin,
                                                 const boost::asio::const_buffer* end) {
    if (s->sendFailure) co_return Outcome{s->sendFailure, 0};
    std::size_t total = 0;
    {
      // Room for all the records at once: a full record adds 5 bytes of header and up to 17 of
      // type and tag (up to 64 in TLS 1.2 with CBC); one short record at the end.
      std::size_t size = 0;
      for (auto it = begin; it != end; ++it) size += it->size();
      s->io.out.reserve(s->io.out.size() + size + (size / 16384 + 1) * 64);
    }
    for (auto it = begin; it != end; ++it) {
      if (it->size() == 0) continue;
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_write_ex(s->ssl, it->data(), it->size(), &n);
      total += n;
      if (r != 1) {
        const boost::system::error_code failed = detail::failure(s->ssl, r);
        co_await sendAll(s);  // whatever was made (an alert, say) still goes out
        if (!s->sendFailure) s->sendFailure = failed;
        co_return Outcome{failed, total};
      }
    }
    if (auto ec = co_await sendAll(s)) co_return Outcome{ec, 0};
    co_return Outcome{boost::system::error_code(), total};
  }

  // Waits until every record made so far has been handed to the layer below.
  static boost::asio::awaitable<boost::system::error_code> sendAll(StatePtr s) {
    const std::size_t target = s->sent + s->sending.size() + s->io.out.size();
    while (s->sent < target && !s->sendFailure) {
      if (!s->pumping) {
        s->pumping = true;
        co_await pump(s);
      } else {
        s->wake.reset();
        co_await s->wake.wait();
      }
    }
    co_return s->sendFailure;
  }

  // Sends io.out until it stays empty; the caller has set `pumping`, so there is one pump.
  static boost::asio::awaitable<void> pump(StatePtr s) {
    while (!s->io.out.empty() && !s->sendFailure) {
      std::swap(s->io.out, s->sending);
      auto [ec, n] = co_await writeNext(s->next, boost::asio::buffer(s->sending));
      if (ec) {
        s->sendFailure = ec;
      } else {
        s->sent += s->sending.size();
      }
      s->sending.clear();
    }
    if (s->sending.capacity() > kKeepOut) std::vector<char>().swap(s->sending);
    if (s->io.out.empty() && s->io.out.capacity() > kKeepOut) std::vector<char>().swap(s->io.out);
    s->pumping = false;
    s->wake.set();
  }

  void close() {
    if (!state_) return;
    boost::system::error_code ignored;
    state_->next.lowest_layer().close(ignored);
  }

  StatePtr state_;
};

}  // namespace mw::tls
