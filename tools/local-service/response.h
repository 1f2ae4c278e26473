// An HTTP answer as the service writes it, from its own plain ones to a rule's misbehaviour
// (odd status lines, generated, endless, chunked, slow or stalled bodies).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "streams.h"

namespace mwl {

// Everything an answer can be, from the service's own plain ones to a rule's misbehaviour.
struct Response {
  int status = 200;
  std::optional<std::string> reason;  // nullopt: the standard phrase
  Headers headers;
  std::string contentType;
  std::string body;
  std::optional<std::uint64_t> generatedLength;  // instead of body
  bool endless = false, chunked = false, close = false;
  std::size_t chunkSize = 64 * 1024;
  std::chrono::milliseconds chunkDelay{0};
  std::optional<std::uint64_t> stallAfter;

  bool hasHeader(std::string_view name) const;
};

Response fromAnswer(const Answer& a, bool close = false);

// The status line and headers, with the blank line that ends them.
std::string responseHead(const Response& r, bool keepAlive);

// Writes the answer; returns whether the connection can carry another request. A stalled
// answer returns only once the client has gone.
template <class Stream>
boost::asio::awaitable<bool> writeResponse(Stream& stream, const Response& r, bool keepAlive);

extern template boost::asio::awaitable<bool> writeResponse<TcpSocket>(TcpSocket&, const Response&,
                                                                      bool);
extern template boost::asio::awaitable<bool> writeResponse<TlsSocket>(TlsSocket&, const Response&,
                                                                      bool);

}  // namespace mwl
