// Standard input watched on the event loop, on macOS: InputWatch over kqueue.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/input_watch_posix.h"
#include "os/os.h"

namespace mw::os {
namespace {

// A kqueue of our own holds standard input's read filter (level-triggered: no EV_CLEAR), and
// the loop waits on that kqueue, which becomes readable whenever it has an event to report:
// whenever standard input does. FIONREAD says how much a read takes without blocking; reading
// no more than that never blocks the loop.
class KqueueInputWatch final : public ReadinessWatch {
 public:
  using ReadinessWatch::ReadinessWatch;

  Result<Read> readAvailable(std::span<const std::span<char>> bufs) override {
    struct kevent ev {};
    // Readiness is looked at only when FIONREAD finds nothing, and then FIONREAD is asked once
    // more: bytes that came (and an end that followed them) in between are read, not lost.
    for (int pass = 0;; ++pass) {
      int available = 0;
      if (::ioctl(0, FIONREAD, &available) != 0) return Read{Ready::kUnsure};
      if (available > 0) return readStdinUpTo(bufs, static_cast<std::size_t>(available));
      if (pass == 1) break;
      const timespec now{};
      int r;
      do {
        r = ::kevent(fd(), nullptr, 0, &ev, 1, &now);
      } while (r < 0 && errno == EINTR);
      if (r == 0) return Read{Ready::kNone};
      if (r < 0 || (ev.flags & EV_ERROR)) return Read{Ready::kUnsure};
    }
    // Nothing to read, yet ready: the writer has gone (a pipe's or socket's end), or something
    // FIONREAD does not count, such as the end-of-file character on a terminal.
    if (ev.flags & EV_EOF) return Read{Ready::kEnd};
    return Read{Ready::kUnsure};
  }
};

// Whether standard input is of a kind whose read filter reports what FIONREAD counts and the
// writer's end: a pipe, a socket or a terminal. A regular file's filter never reports its end,
// and the system's other devices mostly refuse the filter.
bool watchable() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(0) == 1;
}

}  // namespace

std::unique_ptr<InputWatch> InputWatch::open() {
  if (!watchable()) return nullptr;
  int kq = ::kqueue();
  if (kq < 0) return nullptr;
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  // EV_RECEIPT: the filter's registration reports its own result, so that a descriptor the
  // filter refuses (some terminals' devices) says so here rather than never becoming ready.
  struct kevent add {};
  EV_SET(&add, 0, EVFILT_READ, EV_ADD | EV_RECEIPT, 0, 0, nullptr);
  struct kevent receipt {};
  const timespec now{};
  const bool registered = ::kevent(kq, &add, 1, &receipt, 1, &now) == 1 &&
                          (receipt.flags & EV_ERROR) && receipt.data == 0;
  int available = 0;
  if (!registered || ::ioctl(0, FIONREAD, &available) != 0) {
    ::close(kq);
    return nullptr;
  }
  return std::make_unique<KqueueInputWatch>(kq);
}

}  // namespace mw::os
