// The HTTP(S) client: requests with redirects, limits and a keep-alive pool.
//
// Everything runs as coroutines on the calling thread's event loop (core/loop.h), so the pool
// needs no locks; many requests may be in flight at once. Transport failures read
// `METHOD "URL": cause` (requestFailure), for example
//   GET "https://api.example.test/v1/devices": connect 127.0.0.1:9: connection refused
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "http/stream.h"
#include "http/url.h"

namespace mw::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with Content-Length when present
  // When set, the body of a final answer with a status below 300 is handed to it piece by
  // piece as it arrives (within the same limit) instead of being kept in Response::body.
  std::function<void(std::string_view)> takeBody = nullptr;
};

struct Response {
  int status = 0;
  std::string reason;  // as the server sent it, possibly empty
  std::string body;    // at most the body limit; cut short if reading failed; empty if taken
};

struct Limits {
  std::chrono::milliseconds timeout{30'000};  // the whole request, body included
  std::size_t maxBody = 8 << 20;              // bytes beyond this are never read
};

// Sends `request`, following up to kMaxRedirects redirects (http/redirect.h), and reads the
// answer's body into memory (or hands it to request.takeBody) up to limits.maxBody. Connections are
// kept alive and reused by later requests to the same origin. The error is a whole message
// (requestFailure form). A body that cannot be read to its end (cap, deadline, dropped connection)
// is not an error: the bytes that came are returned.
boost::asio::awaitable<Result<Response>> send(Request request, Limits limits);

// A connection for a request that takes it over for good, a WebSocket's upgrade: to `url`'s
// origin (ws as http, wss as https) the way connectVia goes (http/connect.h), and when `reuse`,
// an idle kept-alive one of the same origin and route if there is one, which then leaves the
// pool. The error is a bare cause.
struct Taken {
  Stream stream;
  bool reused = false;  // it carried requests before: it may have ended meanwhile
};
boost::asio::awaitable<Result<Taken>> takeConnection(const Url& url, bool reuse,
                                                     Clock::time_point deadline);

// Whether each connection that takeConnection hands over, from the pool or new, is replaced at
// once by one opened ahead to the same origin and route, for a command that opens tunnels one
// after another (mw forward): the next upgrade (and the next ticket request, when the relay
// shares the API's origin) then finds one ready. Off unless set.
void openAhead(bool on);

// Opens a connection to `url`'s origin on the calling thread's loop, ahead of the requests
// that will take it, and keeps it in the pool as an idle one (closed by the same rules).
void openAheadTo(const std::string& url);

// "404 Not Found": the code and the reason as sent, or the standard reason when none was.
std::string statusText(const Response& response);

}  // namespace mw::http
