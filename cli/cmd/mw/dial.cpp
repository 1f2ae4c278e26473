#include "cmd/mw/dial.h"

#include "cmd/mw/api.h"
#include "core/json.h"
#include "core/text.h"
#include "ws/handshake.h"

namespace mw {

namespace asio = boost::asio;

namespace {

struct TicketAnswer {
  std::string Ticket;
  std::string URL;
};

void bindFields(json::Fields& f, TicketAnswer& t) {
  f.add("ticket", t.Ticket);
  f.add("url", t.URL);
}

// `s` as one path segment: what a segment holds as it is (RFC 3986's unreserved characters,
// sub-delims, ":" and "@") stays, everything else is percent-encoded, and a segment of dots is
// encoded too, so that no ID can reach another endpoint.
std::string pathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kSegmentMarks = "-_~!$&'()*+,;=:@";
  const bool dots = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                kSegmentMarks.find(static_cast<char>(c)) != std::string_view::npos ||
                (c == '.' && !dots);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

constexpr std::size_t kRelayShown = 512;

}  // namespace

asio::awaitable<Result<std::unique_ptr<ws::Tunnel>>> dial(Context ctx, Config config,
                                                          std::string host, int port,
                                                          Device device) {
  const std::string body =
      "{\"host\":" + json::encodeString(host) + ",\"port\":" + std::to_string(port) + "}";
  ws::Opened opened;
  // The handshake goes on the API's kept-alive connection when the relay shares its origin. If
  // that connection ends before any answer, the relay may have read the request and used the
  // ticket up: a new ticket, and a new connection, once.
  for (bool reuse : {true, false}) {
    TicketAnswer ticket;
    auto into = json::bind(ticket);
    if (auto err = co_await callAsync(
            config, "POST", "/v1/devices/" + pathSegment(device.ID) + "/tcp", body, into.get())) {
      co_return err;
    }
    opened = co_await ws::open(ticket.URL + "?t=" + ticket.Ticket, ctx, reuse);
    if (!opened.unanswered) break;
  }
  if (opened.tunnel) co_return std::move(opened.tunnel);
  if (opened.answerBody && !opened.answerBody->empty()) {
    auto text = std::string_view(*opened.answerBody).substr(0, kRelayShown);
    // The name is one word of the message, the relay's text may run to several lines.
    co_return Error(host + ":" + std::to_string(port) + " on " + escapeControls(device.Name) +
                    ": " + std::string(trimSpace(text)));
  }
  co_return opened.error;
}

}  // namespace mw
