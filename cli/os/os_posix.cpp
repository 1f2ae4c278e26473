#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __APPLE__
#include <malloc/malloc.h>
#endif
#ifdef MW_MIMALLOC
#include <mimalloc.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#endif
#if defined(__linux__) && !defined(__GLIBC__)
#include <dirent.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/loop.h"
#include "core/text.h"
#include "os/os.h"
#include "os/sys_error_posix.h"

extern char** environ;

namespace mw::os {
namespace {

Error writeAll(int fd, std::string_view data, const char* what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void initStdio() {
  // The next descriptor opened (the event loop's, a connection's) would take the number of a
  // closed standard one: reading standard input would then read it, and writing standard
  // output write into it. /dev/null goes there first, as the lowest free descriptor. It is
  // opened for reading only, so that closed input ends at once while a write to closed output
  // still fails as it would have: data that nobody can receive must not count as delivered.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
  // A reader that goes away must show up as a write error, not as a silent death.
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return {argv + 1, argv + argc};
}

#ifdef __GLIBC__
namespace {
constexpr int kTrimThreshold = 128 << 20;
}  // namespace
#endif

void tuneAllocator() {
#ifdef __GLIBC__
  // Below these sizes glibc serves blocks from the heap, and keeps up to the trim threshold of
  // free heap, rather than mapping and unmapping each large block.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void releaseFreeMemory(const std::function<void()>& freeing) {
#ifdef __GLIBC__
  if (freeing) {
    // malloc_trim gives back the free pages inside each heap and the end of the main one; the
    // end of a thread's heap goes back only when a free finds it over the trim threshold, so
    // that is 0 while `freeing` runs, and only then: low, every 128 KiB buffer freed and made
    // again (each write into a tunnel) would be faulted in anew.
    ::mallopt(M_TRIM_THRESHOLD, 0);
    freeing();
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
  ::malloc_trim(0);
#elif defined(MW_MIMALLOC)
  // mimalloc gives back what it holds free only when told to (or when the same thread frees more
  // a while later); the threads that `freeing` ends leave theirs to it as well.
  if (freeing) freeing();
  mi_collect(true);
#elif defined(__APPLE__)
  if (freeing) freeing();
  // Every zone's free pages go back (a goal of 0: as many as it can).
  ::malloc_zone_pressure_relief(nullptr, 0);
#else
  if (freeing) freeing();
#endif
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t want = limit.rlim_max;
#ifdef __APPLE__
  // macOS may report no hard limit, yet refuses more than the kernel's cap per process.
  int cap = 0;
  std::size_t size = sizeof cap;
  if (::sysctlbyname("kern.maxfilesperproc", &cap, &size, nullptr, 0) == 0 && cap > 0) {
    want = std::min(want, static_cast<rlim_t>(cap));
  }
#endif
  if (want <= limit.rlim_cur) return;
  limit.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  std::string home = getEnv("HOME");
  if (home.empty()) return Error("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = getEnv("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

void trustSystemRoots(ssl_ctx_st*) {}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Error createDirectories(const std::string& path, unsigned mode) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return sysError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Error replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // created 0600, so the data is never readable by others
  if (fd < 0) return sysError("create", path, errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(op, path, err);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (auto err = writeAll(fd, data, path.c_str())) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, err);
  }
  return {};
}

Error writeStdout(std::string_view data) { return writeAll(1, data, "/dev/stdout"); }
Error writeStderr(std::string_view data) {
  // Forwarding writes error lines from several threads: one at a time, so each stays whole
  // even where the kernel takes it in several pieces.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return writeAll(2, data, "/dev/stderr");
}

Result<std::size_t> readStdin(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sysError("read", "/dev/stdin", errno);
  }
}

#if !defined(__linux__) && !defined(__APPLE__)
// Standard input is watched on the loop on Linux and macOS alone (input_watch_linux.cpp,
// input_watch_macos.cpp).
std::unique_ptr<InputWatch> InputWatch::open() { return nullptr; }
#endif

Error prepareListener(std::uintptr_t socket) {
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error(lowerFirst(std::strerror(errno)));
  }
  return {};
}

void limitUnsentBytes(std::uintptr_t socket, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
  (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                     sizeof bytes);
#else
  (void)socket;
  (void)bytes;
#endif
}

// An accept's failure is always the system's error number; comparing categories here trips
// UBSan's vptr check on Boost's category object.
bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE;
}

void keepFromChildren(std::uintptr_t) {}

bool stdinIsTerminal() { return ::isatty(0) == 1; }

namespace {

// While echo is off: the terminal's settings to put back, and what the signals that end the
// process did before we took them over.
struct termios echoSaved;
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
struct sigaction echoSignalsSaved[std::size(kEndingSignals)];

// A signal that ends the process while echo is off: echo back on, then the end that the signal
// would have brought, once this handler returns and the signal is unblocked.
void restoreEchoAndEnd(int sig) {
  ::tcsetattr(0, TCSANOW, &echoSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void restoreEchoSignals() {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &echoSignalsSaved[i], nullptr);
  }
}

}  // namespace

EchoOff::EchoOff() {
  struct termios t {};
  if (::tcgetattr(0, &t) != 0) return;
  echoSaved = t;
  // Only signals left at their default, which ends the process; one ignored stays ignored.
  struct sigaction restore {};
  restore.sa_handler = restoreEchoAndEnd;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &echoSignalsSaved[i]);
    if (echoSignalsSaved[i].sa_handler == SIG_DFL) {
      ::sigaction(kEndingSignals[i], &restore, nullptr);
    }
  }
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW: typed-ahead input is the answer, and must not be thrown away.
  restore_ = ::tcsetattr(0, TCSANOW, &t) == 0;
  if (!restore_) restoreEchoSignals();
}

EchoOff::~EchoOff() {
  if (!restore_) return;
  ::tcsetattr(0, TCSANOW, &echoSaved);
  restoreEchoSignals();
}

Result<std::string> executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0)
    return Error("cannot find this program's path");
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical.string();
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("readlink /proc/self/exe: " + ec.message());
  return path.string();
#endif
}

std::string proxyCommandPath(std::string_view path) {
  // %q has escaped the backslash and the double quote already, which sh's double quotes need.
  std::string out;
  for (char c : quote(path)) {
    if (c == '%') out += '%';
    if (c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

void ignoreInterrupt() { ::signal(SIGINT, SIG_IGN); }

#if defined(__linux__) && !defined(__GLIBC__)
namespace {
// musl's posix_spawn has no action that closes the descriptors from one on, so they are marked
// close-on-exec here instead: by close_range (Linux 5.11), else by the list in /proc/self/fd,
// else (an old kernel in a root without /proc) one by one up to the limit.
void closeOnExecFrom3() {
  constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
  auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2) mark(fd);  // the list's own descriptor included: closedir closes it anyway
    }
    ::closedir(dir);
    return;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) mark(static_cast<int>(fd));
}
}  // namespace
#endif

Result<ProgramExit> runProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with default handling of the signals this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // Nothing but the standard streams goes to the program: not the API connection kept for
  // reuse, nor any other descriptor that this process or a library opened without
  // close-on-exec.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
#ifdef __APPLE__
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&files, fd);
#elif defined(__GLIBC__)
  short flags = POSIX_SPAWN_SETSIGDEF;
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
#else
  short flags = POSIX_SPAWN_SETSIGDEF;
  closeOnExecFrom3();
#endif
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) return ProgramExit{.notFound = true};
  if (rc != 0) return sysError("exec", program, rc);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sysError("wait", program, errno);
  }
  ProgramExit exit;
  if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
  return exit;
}

}  // namespace mw::os
