// Requests and their answers: the request on a pooled connection, sending again what is safe
// to, the body within its limit, and the redirects.
#include "http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <memory>
#include <span>

#include "core/deadline.h"
#include "core/loop.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "http/connect.h"
#include "http/pool.h"
#include "http/redirect.h"

namespace mw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A body of unknown length is read through the parser this much at a time at most, and a body
// handed on goes in pieces of at most this size.
constexpr std::size_t kPiece = 64 << 10;

bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool isSafeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Methods that a client may send again by itself after a failure (RFC 9110, 9.2.2).
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// The pool's name for connections to `url`'s origin by one route: the scheme (ws as http, wss
// as https, which take the same connections), host and port, and the proxy when there is one;
// a plain-http request through a proxy goes on a connection to the proxy itself, in absolute
// form (`absoluteForm`), not through a tunnel to the origin.
std::string routeKey(const Url& url, const std::optional<Proxy>& proxy, bool absoluteForm) {
  std::string key = (url.secure() ? "https://" : "http://") + url.authority();
  if (proxy) {
    key += " via " + proxy->name + (proxy->credentials.empty() ? "" : " with credentials");
    if (absoluteForm) key += " in absolute form";
  }
  return key;
}

bool opensAhead = false;

// Opens a connection to `url`'s origin for the pool, as route `key` goes (`tunnel`, as for
// connectVia), to wait there for its first request for up to `idleFor` (and kMaxAheadIdleTime):
// unless this loop holds one idle for the route already, the process kMaxAheadInProcess opened
// ahead, or the route has no place for it.
awaitable<void> openAheadFor(Url url, std::optional<Proxy> proxy, bool tunnel, std::string key,
                             Clock::duration idleFor) {
  Pool& connections = pool();
  if (connections.holdsIdle(key) || Pool::aheadInProcess() >= kMaxAheadInProcess ||
      !connections.reserve(key)) {
    co_return;
  }
  auto opened =
      co_await connectVia(url, proxy, tunnel, Clock::now() + kConnectTimeout, WhenShort::kFail);
  if (!opened) {
    connections.release(key);
    co_return;
  }
  connections.put(key, std::move(*opened), std::min<Clock::duration>(idleFor, kMaxAheadIdleTime),
                  true);
}

struct Exchange {
  std::string_view method;
  const std::string& urlText;
  const Url& url;
  const std::vector<Header>& headers;
  const std::optional<std::string>& body;
  Clock::time_point deadline;
  std::size_t maxBody;
  const std::function<void(std::string_view)>& takeBody;
};

// Where a body goes as it is read: kept whole in a string, or handed on a piece at a time.
class BodyOut {
 public:
  explicit BodyOut(std::string& keep) : keep_(&keep) {}
  explicit BodyOut(const std::function<void(std::string_view)>& take)
      : take_(&take), piece_(std::make_unique_for_overwrite<char[]>(kPiece)) {}

  // Bytes of the body that are here already.
  void put(std::string_view bytes) {
    if (keep_) {
      keep_->resize(kept_);
      keep_->append(bytes);
      kept_ += bytes.size();
    } else if (!bytes.empty()) {
      (*take_)(bytes);
    }
  }
  // Room for up to `most` of the next bytes, which are read straight into it: in place at the
  // end of the kept body, or in a piece of at most kPiece bytes.
  std::span<char> room(std::size_t most) {
    if (!keep_) return {piece_.get(), std::min(most, kPiece)};
    if (keep_->size() < kept_ + most) keep_->resize(kept_ + most);
    return {keep_->data() + kept_, most};
  }
  // The first `n` bytes of the last room() hold the body's next bytes.
  void filled(std::size_t n) {
    if (keep_) {
      kept_ += n;
    } else if (n > 0) {
      (*take_)({piece_.get(), n});
    }
  }
  // The kept body without the room it did not fill.
  void trim() {
    if (keep_) keep_->resize(kept_);
  }

 private:
  std::string* keep_ = nullptr;
  std::size_t kept_ = 0;
  const std::function<void(std::string_view)>* take_ = nullptr;
  std::unique_ptr<char[]> piece_;
};

// Reads the rest of the body after the head into `out`, up to `maxBody` bytes. True when the
// message was read to its end.
awaitable<bool> readBody(Stream& stream, beast::flat_buffer& buffer,
                         bhttp::response_parser<bhttp::buffer_body>& parser, BodyOut& out,
                         std::size_t maxBody) {
  ScopeExit trim([&] { out.trim(); });
  if (auto length = parser.content_length(); length && !parser.is_done()) {
    // A body of known length is read straight from the stream into place: through the parser
    // the same bytes take many more trips round the event loop.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody));
    std::size_t total = std::min(buffer.size(), limit);
    out.put({static_cast<const char*>(buffer.data().data()), total});
    buffer.consume(total);
    while (total < limit) {
      const std::span<char> room = out.room(limit - total);
      auto [ec, got] = co_await stream.readSome(asio::buffer(room.data(), room.size()));
      out.filled(got);
      total += got;
      if (ec) break;
    }
    co_return total == *length;
  }
  for (std::size_t total = 0; !parser.is_done();) {
    const std::size_t want = std::min(kPiece, maxBody - total);
    if (want == 0) co_return false;
    const std::span<char> room = out.room(want);
    parser.get().body().data = room.data();
    parser.get().body().size = room.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    const std::size_t got = room.size() - parser.get().body().size;
    out.filled(got);
    total += got;
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  co_return true;
}

struct Answer {
  Response response;
  std::string location;  // the Location header, for redirects
};

// One request and its answer on one connection, from the pool when one is idle.
awaitable<Result<Answer>> exchange(const Exchange& x) {
  auto fail = [&](std::string_view cause) {
    return Error(requestFailure(x.method, x.urlText, cause));
  };
  auto proxy = proxyFor(x.url);
  if (!proxy) co_return fail(proxy.error().message());
  bool absoluteForm = *proxy && !x.url.secure();
  const std::string key = routeKey(x.url, *proxy, absoluteForm);

  bhttp::request<bhttp::string_body> req;
  req.method_string(x.method);
  req.target(absoluteForm ? x.url.scheme + "://" + x.url.hostHeader() + x.url.target
                          : x.url.target);
  req.version(11);
  req.set(bhttp::field::host, x.url.hostHeader());
  req.set(bhttp::field::user_agent, "mw");
  for (const auto& h : x.headers) req.set(h.name, h.value);
  if (absoluteForm && !(*proxy)->credentials.empty()) {
    req.set(bhttp::field::proxy_authorization, basicAuthorization((*proxy)->credentials));
  }
  if (x.body) {
    req.body() = *x.body;
    req.content_length(x.body->size());
  }

  Pool& connections = pool();  // this loop's, for the whole exchange
  bool sentAgain = false;      // a request that is not idempotent goes again once at most
  for (;;) {
    auto pooled = sentAgain ? std::nullopt : connections.take(key);
    bool reused = pooled.has_value();
    if (!pooled && !connections.reserve(key)) {
      if (!co_await connections.waitFor(key, x.deadline)) {
        co_return fail("timed out waiting for a connection");
      }
      continue;
    }
    // The connection's place among its route's comes free when it closes, unless it goes back
    // into the pool, which then keeps the place with it.
    bool kept = false;
    ScopeExit place([&] {
      if (!kept) connections.release(key);
    });
    if (!pooled) {
      auto opened = co_await connectVia(x.url, *proxy, !absoluteForm, x.deadline);
      if (!opened) co_return fail(opened.error().message());
      pooled.emplace(std::move(*opened));
    }
    Stream& stream = *pooled;
    Deadline guard(stream.get_executor(), x.deadline, [&] { stream.close(); });
    auto timedOut = [&] { return fail("timed out waiting for the response"); };

    auto [writeError, written] = co_await bhttp::async_write(stream, req, kNoThrow);
    beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    error_code readError;
    // Interim 1xx answers come before the real one; 101 is final.
    for (int interim = 0; !writeError && interim < 8; ++interim) {
      parser.emplace();
      parser->body_limit(boost::none);
      parser->header_limit(64 << 10);
      if (x.method == "HEAD") parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, kNoThrow);
      readError = ec;
      int status = parser->get().result_int();
      if (ec || status < 100 || status >= 200 || status == 101) break;
    }
    if (writeError || readError) {
      const bool ended =
          readError == asio::error::eof || readError == asio::ssl::error::stream_truncated ||
          readError == asio::error::connection_reset || writeError == asio::error::connection_reset;
      stream.close();
      if (guard.fired()) co_return timedOut();
      // A kept-alive connection that the server closed meanwhile: try the next one. Each try
      // uses up an idle connection, so this ends on a fresh one at the latest. A connection
      // that ended or was reset before a byte of an answer came is what a server's idle rule
      // does as a request crosses it on the way (a FIN, or a reset, or a FIN and then a reset
      // for the request it left unread), and the request is sent again on a new connection,
      // once, whatever its method. A server that read the request and then hung up looks the
      // same: a POST may then have been acted on twice. For the one POST mw sends, a ticket
      // request, that costs an unused ticket, which expires; failing the tunnel would cost
      // the user's connection.
      if (reused && buffer.size() == 0 && isIdempotent(x.method)) continue;
      if (reused && buffer.size() == 0 && !sentAgain && ((writeError && written == 0) || ended)) {
        sentAgain = true;
        continue;
      }
      co_return fail(writeError ? "sending the request: " + describe(writeError)
                                : "reading the response: " + describe(readError));
    }

    Answer answer;
    Response& response = answer.response;
    response.status = parser->get().result_int();
    response.reason = parser->get().reason();
    answer.location = parser->get()[bhttp::field::location];
    BodyOut out =
        x.takeBody && response.status < 300 ? BodyOut(x.takeBody) : BodyOut(response.body);
    const bool complete = co_await readBody(stream, buffer, *parser, out, x.maxBody);
    const auto idleFor = idleLimit(parser->get()[bhttp::field::keep_alive]);
    const bool whole = complete && buffer.size() == 0 && !guard.fired() && stream.isOpen();
    if (whole && parser->keep_alive() && idleFor > Clock::duration::zero()) {
      connections.put(key, std::move(stream), idleFor);
      kept = true;
    } else {
      stream.close();  // the server closes it, would too soon to reuse it, or broke it off
    }
    co_return answer;
  }
}

awaitable<Result<Response>> sendChecked(Request request, Limits limits) {
  auto deadline = Clock::now() + limits.timeout;
  if (!isToken(request.method)) co_return Error("invalid method " + quote(request.method));
  for (const auto& h : request.headers) {
    // A value that could end the header line would let it smuggle in more of the request.
    if (!isToken(h.name) || !isSafeValue(h.value)) {
      co_return Error(requestFailure(request.method, request.url, "invalid header " + h.name));
    }
  }
  auto first = parseUrl(request.url);
  if (!first) co_return Error(requestFailure(request.method, request.url, first.error().message()));
  Url current = *first;
  std::string currentText = request.url, method = request.method;
  std::optional<std::string> body = request.body;
  bool withAuthorization = true;
  Redirects redirects;
  for (;;) {
    std::vector<Header> headers;
    for (const auto& h : request.headers) {
      if (withAuthorization || !equalAscii(h.name, "Authorization")) headers.push_back(h);
    }
    // Named, not a temporary in the co_await: g++ 12 mishandles those.
    Exchange x{method, currentText, current,        headers,
               body,   deadline,    limits.maxBody, request.takeBody};
    auto answer = co_await exchange(x);
    if (!answer) co_return answer.error();
    int status = answer->response.status;
    if (!isRedirect(status, answer->location)) co_return std::move(answer->response);
    auto next = redirects.follow(currentText, answer->location, false);
    if (!next) co_return Error(requestFailure(method, currentText, next.error().message()));
    if (!keepsAuthorization(*first, current, next->url)) withAuthorization = false;
    if (becomesGet(status, method)) {
      method = "GET";
      body.reset();
    }
    current = std::move(next->url);
    currentText = std::move(next->text);
  }
}

}  // namespace

awaitable<Result<Response>> send(Request request, Limits limits) {
  std::string method = request.method, url = request.url;
  std::string failure;
  try {
    co_return co_await sendChecked(std::move(request), limits);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Error(requestFailure(method, url, failure));
}

awaitable<Result<Taken>> takeConnection(const Url& url, bool reuse, Clock::time_point deadline) {
  auto proxy = proxyFor(url);
  if (!proxy) co_return proxy.error();
  const std::string key = routeKey(url, *proxy, false);
  Pool& connections = pool();
  // For the next upgrade (and, when the relay shares the API's origin, ticket request): one in
  // place of this one.
  auto replace = [&] {
    if (!opensAhead) return;
    asio::co_spawn(ioContext(), openAheadFor(url, *proxy, true, key, connections.idleFor(key)),
                   asio::detached);
  };
  if (auto pooled = reuse ? connections.take(key) : std::nullopt) {
    connections.release(key);  // the pool's no more
    replace();
    co_return Taken{std::move(*pooled), true};
  }
  auto opened = co_await connectVia(url, *proxy, true, deadline);
  if (!opened) co_return opened.error();
  replace();
  co_return Taken{std::move(*opened), false};
}

void openAhead(bool on) { opensAhead = on; }

void openAheadTo(const std::string& urlText) {
  auto url = parseUrl(urlText);
  auto proxy = url ? proxyFor(*url) : Result<std::optional<Proxy>>(url.error());
  if (!proxy) return;  // the first request says why
  const bool absoluteForm = *proxy && !url->secure();
  asio::co_spawn(
      ioContext(),
      openAheadFor(*url, *proxy, !absoluteForm, routeKey(*url, *proxy, absoluteForm), kMaxIdleTime),
      asio::detached);
}

std::string statusText(const Response& response) {
  std::string text = std::to_string(response.status);
  if (!response.reason.empty()) return text + " " + response.reason;
  auto status = bhttp::int_to_status(static_cast<unsigned>(response.status));
  if (status == bhttp::status::unknown) return text;
  return text + " " + std::string(bhttp::obsolete_reason(status));
}

}  // namespace mw::http
