// The operating system, behind one small interface: os_posix.cpp and os_windows.cpp hold the
// two implementations, and nothing else in the program calls the OS directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/config.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"

struct ssl_ctx_st;

namespace mw::os {

// Whether the event loop can wait for a socket to become readable without reading from it (a
// reactor: epoll, kqueue), so that a quiet connection need hold no buffer. With Windows'
// completion ports only a read waits, and it holds its buffer meanwhile.
#if defined(BOOST_ASIO_HAS_IOCP)
inline constexpr bool kReadinessWaits = false;
#else
inline constexpr bool kReadinessWaits = true;
#endif

// Prepares the standard streams: a closed one is opened on the null device for reading only
// (so that closed input ends at once, a write to closed output fails, and no descriptor opened
// later takes its place), and binary mode where the platform has a text mode. Called first.
void initStdio();

// The command-line arguments after the program's name, in UTF-8 (on Windows from the wide
// command line: `argv` there is in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

// Keeps freed blocks of up to tens of MiB in the process for reuse instead of handing them back
// to the system at once, where the allocator allows it: a large answer's buffers are then not
// faulted in page by page again each time they grow.
void tuneAllocator();

// Hands the memory that the allocator holds free back to the system, where it would keep it
// for reuse (glibc keeps what each thread freed in that thread's arena, and tuneAllocator has it
// keep large free blocks): for a process that stays on after a burst of work has ended.
// `freeing`, when given, runs first, and what it frees goes back too: then also the free end of
// each thread's heap, which glibc gives back only as it is freed. It goes through the whole
// heap, so it is for the end of a burst, not for each step of one.
void releaseFreeMemory(const std::function<void()>& freeing = nullptr);

// Raises this process's soft limit on open descriptors as far as the system lets it, where
// there is such a limit: a server of many connections then does not stop at a desktop's
// default of a few hundred. Quietly leaves it as it is when that fails.
void raiseOpenFileLimit();

// The value of environment variable `name`; empty when it is not set.
std::string getEnv(const char* name);

// The per-user configuration directory (XDG_CONFIG_HOME or ~/.config, ~/Library/Application
// Support, %AppData%), or an error saying why there is none.
Result<std::string> userConfigDir();

// Adds the system's trusted roots that OpenSSL does not find by itself (the Windows certificate
// store) to `ctx`'s store; elsewhere the default verify paths hold them already.
void trustSystemRoots(ssl_ctx_st* ctx);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Creates `path` and its missing parents with permission bits `mode`; an existing directory is
// not an error.
Error createDirectories(const std::string& path, unsigned mode);

// Replaces the file at `path` with `data`: written to a temporary file beside it with `mode`
// from creation, flushed to disk, then renamed over it. On failure the old file is untouched
// and no temporary file is left.
Error replaceFile(const std::string& path, std::string_view data, unsigned mode);

// Writes all of `data` to standard output / standard error, as one write where possible. Text
// for a console goes to it as UTF-16, so that non-ASCII characters show as they are.
Error writeStdout(std::string_view data);
Error writeStderr(std::string_view data);

// Reads what standard input has, up to buf.size() bytes, blocking; 0 at the end of input.
Result<std::size_t> readStdin(std::span<char> buf);

// Standard input watched by the event loop, so that a task on the loop reads it with no thread
// of its own in between and without changing its mode (it stays blocking). Only where the
// system tells how much a read takes without blocking: a pipe, a socket or a terminal, on Linux
// and macOS.
class InputWatch {
 public:
  // Null where standard input cannot be watched: read it on a thread then.
  static std::unique_ptr<InputWatch> open();
  virtual ~InputWatch() = default;

  enum class Ready {
    kData,    // `size` bytes were read
    kNone,    // nothing has come yet: wait()
    kEnd,     // the end of input
    kUnsure,  // whether a read would block cannot be told: read on a thread from now on
  };
  struct Read {
    Ready ready = Ready::kNone;
    std::size_t size = 0;
  };
  // Reads what standard input has now into `bufs`, filling them in order, in one call and
  // without blocking.
  virtual Result<Read> readAvailable(std::span<const std::span<char>> bufs) = 0;
  // Waits until standard input may have changed since readAvailable() said kNone, or cancel().
  virtual boost::asio::awaitable<void> wait() = 0;
  virtual void cancel() = 0;
};

// Prepares a TCP listener's socket before it is bound: its address may be taken again at once
// after an earlier run, and never by a second listener at the same time (SO_REUSEADDR on POSIX;
// on Windows, where SO_REUSEADDR would let another socket bind the same port,
// SO_EXCLUSIVEADDRUSE). On failure, the system's reason.
Error prepareListener(std::uintptr_t socket);

// Whether a failed accept (a system error) says that this process or the system has run out of descriptors
// (EMFILE, ENFILE; Windows' WSAEMFILE): a state that passes as connections close, unlike the
// listener's own failures.
bool outOfDescriptors(const boost::system::error_code& ec);

// Lets the system hold at most about `bytes` of what was written to connected TCP `socket` and
// not yet sent (TCP_NOTSENT_LOWAT), where it can: writes wait for the peer sooner, so that what
// is written next does not queue behind megabytes on a slow link. Quietly does nothing where
// the system cannot (Windows).
void limitUnsentBytes(std::uintptr_t socket, int bytes);

// Keeps a connected socket from programs that this process starts. Windows hands every
// inheritable handle to a child, and sockets are inheritable there; on POSIX systems
// runProgram passes on only the standard streams, so nothing is needed.
void keepFromChildren(std::uintptr_t socket);

// True when standard input is a terminal.
bool stdinIsTerminal();

// Switches the terminal echo of standard input off while it lives, back on when destroyed, and
// also when an interrupt (or another signal that ends the process) comes first. One at a time.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool restore_ = false;
};

// The path of the running executable.
Result<std::string> executablePath();

// The program at `path` as an ssh ProxyCommand line names it: the %q form with "%" doubled for
// ssh's tokens; on POSIX systems also "$" and "`" escaped for the sh that ssh hands the line to
// (Windows' ssh starts the line itself, without a shell).
std::string proxyCommandPath(std::string_view path);

// Ignores the interrupt signal (Ctrl-C) for the rest of the run.
void ignoreInterrupt();

// Outcome of running a program to its end.
struct ProgramExit {
  bool notFound = false;     // no such program on the search path
  std::int64_t status = -1;  // its exit status; -1 when the platform reports none
};

// Runs `program`, found through the search path, with `args` (args[0] is the program's name as
// it sees it) and this process's standard streams, environment and working directory; waits
// for it to end. On POSIX systems it gets no other descriptor of this process.
Result<ProgramExit> runProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace mw::os
