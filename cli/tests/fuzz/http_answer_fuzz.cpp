// HTTP answers, through the client's own code from the bytes of an answer onward: the head and
// body parser, the body limit, redirects and their Location, and an API call's status and
// error-body handling. Each connection the client opens is a socket pair whose far end already
// holds the next answer; what the client sent on it is kept and checked.
//
// Input: a byte choosing the call, a byte giving a small body limit, then the answers for the
// connections in the order they are opened, separated by "\n~~~\n".
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mw/devices.h"
#include "cmd/mw/api.h"
#include "core/json.h"
#include "core/loop.h"
#include "fuzz.h"
#include "http/client.h"
#include "http/connect.h"
#include "records.h"

namespace {

namespace http = mw::http;

constexpr std::string_view kToken = "mwk_fuzz-Zq8xT3";
constexpr std::string_view kSeparator = "\n~~~\n";
constexpr std::size_t kMaxConnections = 10;  // the first request and 9 redirects

using fuzz::DeviceList;
using fuzz::Ticket;

// One connection the client opened: where to, and the far end that holds what it sent.
struct Hop {
  http::Url url;
  int peer = -1;
  std::string sent;
};

// Plays the server: the n-th connection opened gets the n-th answer, then end of file.
class Server {
 public:
  explicit Server(std::vector<std::string_view> answers) : answers_(std::move(answers)) {
    http::openConnectionsWith([this](const http::Url& url) { return open(url); });
  }
  ~Server() {
    http::openConnectionsWith(nullptr);
    for (auto& hop : hops_) ::close(hop.peer);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The connections opened so far, with what the client wrote on each.
  std::vector<Hop>& hops() {
    for (auto& hop : hops_) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(hop.peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) hop.sent.append(buf, n);
    }
    return hops_;
  }

 private:
  mw::Result<http::Stream> open(const http::Url& url) {
    FUZZ_CHECK(hops_.size() < kMaxConnections);
    if (hops_.size() == answers_.size()) return mw::Error("connection refused");
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    std::string_view answer = answers_[hops_.size()];
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (!answer.empty()) {
      ssize_t n = ::send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // more than the socket holds: the rest is never sent
      answer.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fds[1], SHUT_WR);
    hops_.push_back({url, fds[1], {}});
    http::Stream::Tcp socket(mw::ioContext());
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
    FUZZ_CHECK(!ec);
    return http::Stream(std::move(socket));
  }

  std::vector<std::string_view> answers_;
  std::vector<Hop> hops_;
};

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// What went out on every connection is one request with only the headers mw sets, whatever a
// Location said, and Authorization only while every hop so far stayed on the first host or
// its subdomains and never went from https to http. Once a redirect has made a request a GET
// without a body, it stays one.
void checkRequests(const std::vector<Hop>& hops, bool withToken) {
  bool allowed = withToken, get = false;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& url = hops[i].url;
    FUZZ_CHECK(url.scheme == "http" || url.scheme == "https");
    if (i > 0) {
      const auto& first = hops[0].url;
      const auto& prev = hops[i - 1].url;
      if (url.host != first.host && !endsWith(url.host, "." + first.host)) allowed = false;
      if (prev.scheme == "https" && url.scheme == "http") allowed = false;
    }
    std::string_view sent = hops[i].sent;
    auto end = sent.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view head = sent.substr(0, end + 2);
    auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    FUZZ_CHECK(std::count(requestLine.begin(), requestLine.end(), ' ') == 2);
    FUZZ_CHECK(requestLine.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    const bool isGet = requestLine.starts_with("GET ");
    FUZZ_CHECK(isGet || !get);
    get = isGet;
    head.remove_prefix(lineEnd + 2);
    bool authorization = false;
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd + 2);
      auto colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos);
      std::string_view name = line.substr(0, colon);
      FUZZ_CHECK(name == "Host" || name == "User-Agent" || name == "Authorization" ||
                 name == "Content-Type" || name == "Content-Length");
      FUZZ_CHECK(!(isGet && name == "Content-Length"));
      if (name == "Authorization") {
        FUZZ_CHECK(line.substr(colon) == ": Bearer " + std::string(kToken));
        authorization = true;
      }
    }
    FUZZ_CHECK(authorization == allowed);
  }
}

std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = in.find(kSeparator);
    parts.push_back(in.substr(0, at));
    if (at == std::string_view::npos) return parts;
    in.remove_prefix(at + kSeparator.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Connections come from memory; no proxy from the environment may stand in the way.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned choice = data[0];
  const std::size_t maxBody = std::size_t{data[1]} * 16;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto answers = split(in);

  // An API call as the commands make it, the answer decoded into a record or dropped.
  {
    mw::Config config{(choice & 4) ? "https://API.Example.test:8443/base" : "http://api.test",
                      std::string(kToken)};
    Server server(answers);
    const std::optional<std::string> body(R"({"host":"127.0.0.1","port":22})");
    DeviceList devices;
    Ticket ticket;
    mw::Error err;
    switch (choice & 3) {
      case 0:
        err = mw::call(config, "GET", "/v1/devices", std::nullopt, devices);
        break;
      case 1:
        err = mw::call(config, "POST", "/v1/devices/d-1/tcp", body, ticket);
        break;
      case 2:
        err = mw::call(config, "GET", "/v1/me", std::nullopt, nullptr);
        break;
      default:
        err = mw::call(config, "POST", "/v1/devices/d-1/tcp", body, nullptr);
        break;
    }
    // No message shows the token, unless an answer said it.
    if (err && in.find(kToken) == std::string_view::npos) {
      FUZZ_CHECK(err.message().find(kToken) == std::string::npos);
    }
    checkRequests(server.hops(), true);
  }

  // The same answers under a small body limit: no more of a body is ever kept. Then again with
  // the body taken as it arrives: a success answer's body comes in the same bytes, in order,
  // and no other answer's is taken.
  auto request = [&] {
    http::Request r{(choice & 8) ? "POST" : "GET",
                    (choice & 4) ? "https://a.example.test/x?y" : "http://a.test:8080/",
                    {},
                    std::nullopt};
    if (choice & 16) r.headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
    if (choice & 8) r.body = "{}";
    return r;
  };
  http::Limits limits;
  limits.maxBody = maxBody;
  mw::Result<http::Response> kept = mw::Error("not sent");
  {
    Server server(answers);
    kept = mw::runSync(http::send(request(), limits));
    if (kept) FUZZ_CHECK(kept->body.size() <= maxBody);
    checkRequests(server.hops(), (choice & 16) != 0);
  }
  {
    Server server(answers);
    std::string taken;
    auto r = request();
    r.takeBody = [&taken](std::string_view piece) { taken.append(piece); };
    auto response = mw::runSync(http::send(std::move(r), limits));
    FUZZ_CHECK(bool(response) == bool(kept));
    if (response && kept) {
      FUZZ_CHECK(response->status == kept->status);
      if (response->status < 300) {
        FUZZ_CHECK(taken == kept->body && response->body.empty());
      } else {
        FUZZ_CHECK(taken.empty() && response->body == kept->body);
      }
    }
  }
  return 0;
}
