// What the watches of standard input on POSIX systems share (input_watch_linux.cpp,
// input_watch_macos.cpp).
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/loop.h"
#include "os/os.h"
#include "os/sys_error_posix.h"

namespace mw::os {

// Reads at most `available` bytes of standard input into `bufs`, in order, in one call: no
// more than the system said a read takes without blocking.
inline Result<InputWatch::Read> readStdinUpTo(std::span<const std::span<char>> bufs,
                                              std::size_t available) {
  using Ready = InputWatch::Ready;
  std::array<iovec, 16> iov;
  std::size_t count = 0;
  for (auto b : bufs) {
    if (available == 0 || count == iov.size()) break;
    const std::size_t len = std::min(b.size(), available);
    iov[count++] = {b.data(), len};
    available -= len;
  }
  for (;;) {
    ssize_t n = ::readv(0, iov.data(), static_cast<int>(count));
    if (n > 0) return InputWatch::Read{Ready::kData, static_cast<std::size_t>(n)};
    if (n == 0) return InputWatch::Read{Ready::kEnd};
    if (errno != EINTR) return sysError("read", "/dev/stdin", errno);
  }
}

// The loop's side of a watch: it waits on one descriptor of the system's readiness API (an
// epoll instance, a kqueue) that holds standard input, and owns that descriptor.
class ReadinessWatch : public InputWatch {
 public:
  explicit ReadinessWatch(int fd) : fd_(fd), watched_(ioContext(), fd) {}

  boost::asio::awaitable<void> wait() final {
    co_await watched_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void cancel() final {
    boost::system::error_code ignored;
    watched_.cancel(ignored);
  }

 protected:
  int fd() const { return fd_; }

 private:
  int fd_;
  boost::asio::posix::stream_descriptor watched_;  // owns fd_
};

}  // namespace mw::os
