// Throughput of the local service's relay beside plain loopback TCP, in the same run, rounds
// alternated. Each round pushes N MiB into a TCP echo server and reads it all back: directly
// (plain TCP), and through the relay as a WebSocket client over ws and over wss (client ->
// relay -> echo -> relay -> client); with MW_BIN set, also through `mw proxy` over wss, so the
// relay's figures can be set beside mw's own. The figure is payload MiB/s each way.
//
//   [MW_BIN=PATH/TO/mw] relay_throughput PATH/TO/marrowick-local [MiB per round, default 512]
//                                        [rounds, default 5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "tls/tls_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "frames.h"

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

extern char** environ;

namespace {

constexpr std::size_t kChunk = 64 * 1024;  // bytes per write: one message on the relay
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr const char* kToken = "bench-token";

// The child process and what it announced: `ready` is the JSON object from its first output line,
// where the rounds look up addresses and the CA file by key. Holding `stdinFd` open keeps the
// service running.
struct Service {
  pid_t pid = -1;
  int stdinFd = -1;
  json::object ready;
};

// Starts the service with one device; its standard input is ours, so it ends with us.
Service startService(const std::string& path, const std::string& stateDir) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the write end of its own standard input: with a copy open there, it
  // would never see end of file when stopService closes ours.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {path,
                                   "--state",
                                   stateDir,
                                   "--token",
                                   kToken,
                                   "--device",
                                   R"({"id":"bench","name":"bench","status":"online","tags":[]})",
                                   "--exit-on-eof"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by a null pointer. The pointers lead into `args`,
  // so `args` must not change or go away before the spawn.
  argv.push_back(nullptr);
  Service s;
  if (posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + path);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With our copy of the write end closed, a service that dies before printing anything gives end
  // of file to the read loop below, rather than leaving it blocked.
  close(out[1]);
  s.stdinFd = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // An empty line means that the output ended, or a read failed, before anything was printed.
  if (line.empty()) throw std::runtime_error("the service did not start");
  s.ready = json::parse(line).as_object();
  return s;
}

// Closing the pipe has to come first: it is what makes the service exit, and waitpid blocks until
// it has. The exit status is collected but not looked at.
void stopService(Service& s) {
  close(s.stdinFd);
  int status;
  waitpid(s.pid, &status, 0);
}

std::pair<std::string, std::string> hostPort(std::string_view url) {
  auto start = url.find("://");
  url.remove_prefix(start == std::string_view::npos ? 0 : start + 3);
  url = url.substr(0, url.find('/'));
  auto colon = url.rfind(':');
  return {std::string(url.substr(0, colon)), std::string(url.substr(colon + 1))};
}

// Tries the resolved addresses in turn and throws if none accepts. The coroutine holds only a view
// of `url`, so the caller's string must live until it finishes.
awaitable<tcp::socket> connectTo(std::string_view url) {
  auto [host, port] = hostPort(url);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await asio::async_connect(
      sock, co_await resolver.async_resolve(host, port, asio::use_awaitable), asio::use_awaitable);
  // Without this, the kernel may hold back a small write until earlier data is acknowledged, which
  // would add waits unrelated to the relay's own cost.
  sock.set_option(tcp::no_delay(true));
  co_return sock;
}

// A ticket for the echo server, over the plain-HTTP API.
awaitable<std::string> ticket(const json::object& ready) {
  auto [echoHost, echoPort] = hostPort(std::string(ready.at("echo").as_string()));
  std::string body = R"({"host":")" + echoHost + R"(","port":)" + echoPort + "}";
  std::string req =
      "POST /v1/devices/bench/tcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
      std::string(kToken) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  auto sock = co_await connectTo(ready.at("api_http").as_string());
  co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
  std::string answer;
  // Read to the end: the error that ends it is the expected end of stream.
  co_await asio::async_read(sock, asio::dynamic_buffer(answer),
                            asio::as_tuple(asio::use_awaitable));
  // The body starts four bytes after the start of the blank-line marker. The status line isn't
  // checked: a refusal shows up as a failed parse or as a missing "ticket" member, and both throw.
  auto json = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  co_return std::string(json.at("ticket").as_string());
}

// The client side of the opening handshake; returns bytes read past the answer's head.
template <class Stream>
awaitable<std::string> handshake(Stream& s, const std::string& target) {
  std::string req = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Protocol: binary\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::string head;
  // The read may take in more than the head. `n` counts the bytes through the blank line, so
  // whatever follows in `head` is already frame data and has to reach receiveFrames, or its
  // parsing would start in mid-stream.
  std::size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n",
                                                  asio::use_awaitable);
  if (head.compare(0, 12, "HTTP/1.1 101") != 0)
    throw std::runtime_error("relay refused: " + head.substr(0, head.find('\r')));
  co_return head.substr(n);
}

// Pushes `total` bytes as masked binary frames of kChunk bytes. The frame is masked once and
// sent again and again: the relay still unmasks every byte, and the client stays cheap.
template <class Stream>
awaitable<void> sendFrames(Stream& s, std::uint64_t total) {
  // The 14 extra bytes are the header: two fixed bytes, an eight-byte length and the four-byte
  // mask key.
  std::vector<std::uint8_t> frame(kChunk + 14);
  // 0x82 marks a final frame with the binary opcode. In the next byte, 0x80 says the payload is
  // masked and 127 says a 64-bit length follows; 65536 is one more than the 16-bit form can hold.
  frame[0] = 0x82;
  frame[1] = 0x80 | 127;
  // The length goes most significant byte first. For 65536 the only nonzero byte is at i = 5,
  // where the shift is 16 and leaves 1.
  for (int i = 0; i < 8; ++i)
    frame[2 + i] = static_cast<std::uint8_t>(std::uint64_t{kChunk} >> (56 - 8 * i));
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(&frame[10], key, 4);
  for (std::size_t i = 0; i < kChunk; ++i)
    frame[14 + i] = static_cast<std::uint8_t>(i) ^ key[i % 4];
  // Only whole frames are sent, so `total` must be a multiple of kChunk; otherwise more is sent
  // than the receiver counts. main rounds it to suit.
  for (std::uint64_t sent = 0; sent < total; sent += kChunk)
    co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
}

// Reads the relay's frames until `total` payload bytes have arrived.
template <class Stream>
awaitable<void> receiveFrames(Stream& s, std::uint64_t total, std::string leftover) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  // The unread bytes are those in [begin, end). Bytes left over from the handshake go in first,
  // since they came ahead of anything the socket will now deliver.
  std::size_t begin = 0, end = leftover.size();
  std::memcpy(buf.data(), leftover.data(), end);
  // `got` counts payload only, not headers, so it can be compared with what the sender pushed.
  // `frameLeft` is the payload still due from the current frame; zero means a header comes next.
  std::uint64_t got = 0, frameLeft = 0;
  while (got < total) {
    if (begin == end) {
      begin = end = 0;
      end = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    }
    if (frameLeft == 0) {
      auto h = mwl::parseFrameHeader({buf.data() + begin, end - begin});
      if (!h) {
        // The header is split across reads. Its first bytes move to the front so the next read can
        // append the rest with nearly the whole buffer free, and then parsing is tried again.
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        end += co_await s.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                          asio::use_awaitable);
        continue;
      }
      if (h->opcode != mwl::kBinary) throw std::runtime_error("relay sent a non-binary frame");
      begin += h->size;
      frameLeft = h->length;
      // Back to the top, because the header may have been the last thing in the buffer, or the
      // frame may be empty and another header may follow.
      continue;
    }
    // A frame may span several reads, and a read may hold several frames, so take the smaller
    // amount. With 65536 due and 1000 bytes at hand, 1000 are consumed and 64536 remain. The
    // payload is counted, not compared with what was sent.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft, end - begin));
    begin += n;
    frameLeft -= n;
    got += n;
  }
}

// The unframed counterpart of sendFrames, with the same write size and the same need for a `total`
// that is a multiple of kChunk.
template <class Stream>
awaitable<void> sendRaw(Stream& s, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(kChunk, 'x');
  for (std::uint64_t sent = 0; sent < total; sent += kChunk)
    co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
}

// Counts bytes until `total` have come back. An early end of stream throws from the read, so a
// short echo can't pass as a finished round.
template <class Stream>
awaitable<void> receiveRaw(Stream& s, std::uint64_t total) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (std::uint64_t got = 0; got < total;)
    got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
}

using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) that a running process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The name may itself contain spaces and parentheses, so the search is for the last ")".
  // Skipping two characters lands on field 3, the state, which is why the loop counts from 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (name) "
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);  // fields 14 and 15: utime, stime
  // The kernel reports clock ticks: at 100 a second, 250 user and 50 system ticks make 3.0
  // seconds.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `bytes` is the payload one way, though it travels out and back: 512 MiB echoed in half a second
// gives 1024.
double mibPerSecond(std::uint64_t bytes, Clock::time_point start) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

awaitable<double> plainRound(const json::object& ready, std::uint64_t bytes) {
  auto sock = co_await connectTo(ready.at("echo").as_string());
  auto start = Clock::now();
  // Both directions must run at once. Sending everything first would fill the socket buffers with
  // unread echo until the echo server, and then this sender, stalled. If either side throws, the
  // other is cancelled.
  co_await (sendRaw(sock, bytes) && receiveRaw(sock, bytes));
  co_return mibPerSecond(bytes, start);
}

// Gets a new ticket for its connection. The clock starts after the ticket, the connection and the
// handshake, so the rate covers only the transfer.
awaitable<double> wsRound(const json::object& ready, std::uint64_t bytes) {
  std::string t = co_await ticket(ready);
  auto sock = co_await connectTo(ready.at("relay_ws").as_string());
  std::string leftover = co_await handshake(sock, "/relay?t=" + t);
  auto start = Clock::now();
  co_await (sendFrames(sock, bytes) && receiveFrames(sock, bytes, leftover));
  co_return mibPerSecond(bytes, start);
}

// The same as wsRound with TLS beneath the WebSocket. The TLS handshake must finish before the
// HTTP one is written, and it too stays outside the timed part.
awaitable<double> wssRound(const json::object& ready, asio::ssl::context& tls,
                           std::uint64_t bytes) {
  std::string t = co_await ticket(ready);
  using Tls = mw::tls::TlsStream<tcp::socket>;
  Tls s(co_await connectTo(ready.at("relay").as_string()), tls.native_handle());
  SSL_set_tlsext_host_name(s.native_handle(), "127.0.0.1");
  // Asks OpenSSL to verify the relay's certificate chain, against the CA file main loaded into the
  // context; a failure ends the handshake with an error.
  SSL_set_verify(s.native_handle(), SSL_VERIFY_PEER, nullptr);
  if (auto ec = co_await s.handshake(Tls::Side::kClient)) throw boost::system::system_error(ec);
  std::string leftover = co_await handshake(s, "/relay?t=" + t);
  auto start = Clock::now();
  co_await (sendFrames(s, bytes) && receiveFrames(s, bytes, leftover));
  co_return mibPerSecond(bytes, start);
}

// mw proxy as ssh runs it, over wss to the same echo: bytes into its standard input, the echo
// out of its standard output. Blocking, with a writer thread, like a real parent process.
// Returns the rate and mw's own CPU seconds.
std::pair<double, double> mwProxyRound(const std::string& mw, const json::object& ready,
                                       const std::string& home, std::uint64_t bytes) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env;
  // Copies our environment without the variables that would steer mw elsewhere: its own settings,
  // certificate overrides, home and configuration directories, and an HTTPS proxy. The values
  // pushed below then have no inherited duplicate that could win.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("MARROWICK_") && !v.starts_with("SSL_CERT_") && !v.starts_with("HOME=") &&
        !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("HTTPS_PROXY=") &&
        !v.starts_with("https_proxy="))
      env.emplace_back(v);
  }
  env.push_back("MARROWICK_API=" + std::string(ready.at("api").as_string()));
  env.push_back(std::string("MARROWICK_TOKEN=") + kToken);
  env.push_back("SSL_CERT_FILE=" + std::string(ready.at("ca").as_string()));
  env.push_back("HOME=" + home);
  env.push_back("XDG_CONFIG_HOME=" + home);
  std::vector<std::string> args = {mw, "proxy", "bench",
                                   hostPort(std::string(ready.at("echo").as_string())).second};
  auto cstrings = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& x : v) p.push_back(x.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = cstrings(args), envp = cstrings(env);
  pid_t pid;
  // This clock starts before the process does, so mw's start-up and connection count towards its
  // rate, unlike in the other rounds.
  auto start = Clock::now();
  if (posix_spawn(&pid, mw.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + mw);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // Writing needs its own thread: the pipes hold little, so writing everything before reading
  // would leave this process and mw each waiting for the other.
  std::thread writer([fd = in[1], bytes] {
    std::vector<char> chunk(kChunk, 'x');
    for (std::uint64_t sent = 0; sent < bytes;) {
      // A pipe may accept only part of a chunk, so progress is counted by what write returned. An
      // error ends the thread quietly; the reader notices the shortfall.
      ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n <= 0) return;
      sent += static_cast<std::uint64_t>(n);
    }
  });
  std::vector<char> buf(kReadBuffer);
  std::uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  double rate = mibPerSecond(bytes, start);
  // The end of its input does not end a proxy (the relay's close does, and an echo never
  // closes), so it is stopped the way ssh's exit would leave it: by a signal.
  kill(pid, SIGTERM);
  // The join must follow the signal: a writer blocked on a full pipe is released only when mw's
  // end closes.
  writer.join();
  close(in[1]);
  close(out[0]);
  int status;
  struct rusage usage {};
  // wait4 reaps this one child and reports its own usage, so the service's CPU time doesn't mix
  // in.
  wait4(pid, &status, 0, &usage);
  // Checked only now, so that the thread, the pipes and the child are dealt with before the throw.
  if (got < bytes) throw std::runtime_error("mw proxy ended early");
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {rate, secs(usage.ru_utime) + secs(usage.ru_stime)};
}

// Takes a copy, so the caller's samples keep their order. Five values give the third smallest;
// four also give the third, the upper of the middle two. `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_throughput PATH/TO/marrowick-local [MiB] [rounds]\n");
    return 2;
  }
  std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 512;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  // Rounds down to whole chunks, as the senders require. A MiB is exactly 16 chunks of 64 KiB, so
  // nothing is lost unless kChunk changes.
  std::uint64_t bytes = mib * 1024 * 1024 / kChunk * kChunk;
  const char* mw = std::getenv("MW_BIN");  // adds mw proxy's own figure when set
  // If mw dies early, the writer's next write then returns an error instead of killing the whole
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  // A writable array, because mkdtemp puts the chosen name in place of the X's. The directory also
  // serves as mw's home.
  char stateDir[] = "/tmp/relay-bench.XXXXXX";
  if (!mkdtemp(stateDir)) return 1;
  Service svc = startService(argv[1], stateDir);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(std::string(svc.ready.at("ca").as_string()));
  tls.set_verify_mode(asio::ssl::verify_peer);

  // Per case: rates, the service's CPU seconds per GiB, mw's CPU seconds per GiB.
  struct Samples {
    std::vector<double> rate, service, mw;
  };
  std::map<std::string, Samples> results;
  double gib = static_cast<double>(bytes) / (1 << 30);
  asio::io_context ioc(1);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (int r = 0; r < rounds; ++r) {
          for (int c = 0; c < (mw ? 4 : 3); ++c) {
            // Read before each case, so the service's CPU figure includes the ticket and handshake
            // work that the rate leaves out.
            double before = cpuSeconds(svc.pid), rate = 0, mwCpu = 0;
            const char* name = "";
            switch (c) {
              case 0:
                name = "plain TCP";
                rate = co_await plainRound(svc.ready, bytes);
                break;
              case 1:
                name = "relay, ws";
                rate = co_await wsRound(svc.ready, bytes);
                break;
              case 2:
                name = "relay, wss";
                rate = co_await wssRound(svc.ready, tls, bytes);
                break;
              case 3:
                name = "mw proxy, wss";
                // This call blocks the only thread running the io_context, which is harmless here
                // because no other coroutine is active during the round.
                std::tie(rate, mwCpu) = mwProxyRound(mw, svc.ready, stateDir, bytes);
                break;
            }
            auto& out = results[name];
            out.rate.push_back(rate);
            // Scaled by payload so that runs of different sizes compare: with 512 MiB, `gib` is
            // 0.5 and 1.2 CPU seconds become 2.4 per GiB.
            out.service.push_back((cpuSeconds(svc.pid) - before) / gib);
            out.mw.push_back(mwCpu / gib);
          }
        }
      },
      [](std::exception_ptr e) {
        // Rethrowing here carries a round's failure out of ioc.run() to the catch below.
        if (e) std::rethrow_exception(e);
      });
  int status = 0;
  try {
    ioc.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_throughput: %s\n", e.what());
    status = 1;
  }
  // Runs after a failed round too, so neither the process nor its state directory is left behind.
  // The service goes first, as it may still be using the directory.
  stopService(svc);
  std::filesystem::remove_all(stateDir);
  if (status != 0) return status;

  double plain = median(results["plain TCP"].rate);
  std::printf("%llu MiB each way per round through a TCP echo, %d rounds alternated (medians)\n",
              static_cast<unsigned long long>(bytes >> 20), rounds);
  std::printf("  %-14s %9s %9s %16s %12s\n", "path", "MiB/s", "vs TCP", "service CPU s/GiB",
              "mw CPU s/GiB");
  for (const char* name : {"plain TCP", "relay, ws", "relay, wss", "mw proxy, wss"}) {
    // Indexing the map would create an empty entry for a case that never ran, and median can't
    // take one.
    if (!results.contains(name)) continue;
    auto& r = results[name];
    double rate = median(r.rate);
    std::printf("  %-14s %9.0f %9.2f %16.2f", name, rate, rate / plain, median(r.service));
    // Only the mw round records CPU time for mw; the other cases store zeros, and their column
    // stays blank.
    if (median(r.mw) > 0) std::printf(" %12.2f", median(r.mw));
    std::printf("\n");
  }
  return 0;
}
