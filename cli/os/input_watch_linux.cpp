// Standard input watched on the event loop, on Linux: InputWatch over epoll.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "os/input_watch_posix.h"
#include "os/os.h"

namespace mw::os {
namespace {

// An epoll instance of our own holds standard input (level-triggered), and the loop waits on
// that instance: it becomes readable whenever standard input does. FIONREAD says how much a
// read takes without blocking; reading no more than that never blocks the loop.
class EpollInputWatch final : public ReadinessWatch {
 public:
  using ReadinessWatch::ReadinessWatch;

  Result<Read> readAvailable(std::span<const std::span<char>> bufs) override {
    std::uint32_t events = 0;
    // Readiness is looked at only when FIONREAD finds nothing, and then FIONREAD is asked once
    // more: bytes that came (and an end that followed them) in between are read, not lost.
    for (int pass = 0;; ++pass) {
      int available = 0;
      if (::ioctl(0, FIONREAD, &available) != 0) return Read{Ready::kUnsure};
      if (available > 0) return readStdinUpTo(bufs, static_cast<std::size_t>(available));
      if (pass == 1) break;
      epoll_event ev{};
      int r;
      do {
        r = ::epoll_wait(fd(), &ev, 1, 0);
      } while (r < 0 && errno == EINTR);
      if (r == 0) return Read{Ready::kNone};
      if (r < 0) return Read{Ready::kUnsure};
      events = ev.events;
    }
    // Nothing to read, yet ready: the writer has gone (a pipe's or socket's end), or something
    // FIONREAD does not count, such as the end-of-file character on a terminal.
    if (events & (EPOLLHUP | EPOLLRDHUP)) return Read{Ready::kEnd};
    return Read{Ready::kUnsure};
  }
};

}  // namespace

std::unique_ptr<InputWatch> InputWatch::open() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  int available = 0;
  // Regular files and most devices cannot be watched, or do not answer FIONREAD.
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev) != 0 || ::ioctl(0, FIONREAD, &available) != 0) {
    ::close(ep);
    return nullptr;
  }
  return std::make_unique<EpollInputWatch>(ep);
}
}  // namespace mw::os
