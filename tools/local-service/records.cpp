/*
 * Collects what clients sent and turns it into JSON. A request becomes a JSON object at once,
 * while a relay connection gathers fields and frames that are put together only when the log is
 * asked for. Both are handed out as shared pointers, so what a caller fills in later shows up in
 * the log. Each frame must pass through beginFrame(), framePayload() and endFrame() in that order.
 */
#include "records.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace mwl {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Adds the body to a record: as "body" when UTF-8, else as "body_hex".
void putBody(json::object& record, std::string_view body) {
  if (isUtf8(body)) {
    record["body"] = body;
  } else {
    record["body_hex"] = toHex(bytesOf(body));
  }
}

}  // namespace

// ---- one relay connection ----

void WsRecord::beginFrame(const FrameHeader& h) {
  // Past 1000 frames only the dropped count grows, and the false flag makes framePayload() and
  // endFrame() ignore the frame.
  capturing_ = frames_.size() < kMaxFrames;
  if (!capturing_) {
    ++dropped_;
    return;
  }
  frames_.push_back({{"opcode", h.opcode},
                     {"fin", h.fin},
                     {"rsv", h.rsv},
                     {"masked", h.masked},
                     {"length", h.length}});
  capture_.clear();
}

void WsRecord::framePayload(std::span<const std::uint8_t> bytes) {
  // Chunks of 3000 and 2000 bytes add 3000 and then 1096, up to the cap of 4096. Once the
  // connection's budget is used up, later frames still get an entry with their full `length`, but
  // no captured bytes.
  if (!capturing_ || capture_.size() >= kMaxPayload || captured_ >= kPayloadBudget) return;
  std::size_t n = std::min(bytes.size(), kMaxPayload - capture_.size());
  captured_ += n;
  capture_.append(reinterpret_cast<const char*>(bytes.data()), n);
}

void WsRecord::endFrame() {
  if (!capturing_) return;
  capturing_ = false;
  json::object& f = frames_.back();
  auto bytes = bytesOf(capture_);
  // Cutting a long payload can split a character; then only the hex form is stored.
  if (isUtf8(capture_)) f["payload"] = capture_;
  f["payload_hex"] = toHex(bytes);
  if (f["opcode"].to_number<int>() == kClose && capture_.size() >= 2) {
    // Network order: the bytes 03 E8 give 3 * 256 + 232 = 1000.
    f["close_code"] = (unsigned{bytes[0]} << 8) | bytes[1];
    std::string reason = capture_.substr(2);
    if (isUtf8(reason)) f["close_reason"] = reason;
  } else if (f["opcode"].to_number<int>() == kClose) {
    f["close_reason"] = "";
  }
}

json::object WsRecord::toJson() const {
  json::array frames;
  for (auto& f : frames_) frames.push_back(f);
  return {{"seq", seq},
          {"request", request},
          {"listener", listener},
          {"target", target},
          {"headers", headers},
          {"device", device},
          {"host", host},
          {"port", port},
          {"connect", connect},
          {"frames", std::move(frames)},
          {"frames_dropped", dropped_},
          {"bytes_from_client", bytesFromClient},
          {"bytes_to_client", bytesToClient},
          {"error", error},
          {"done", done}};
}

// ---- the whole record ----

std::shared_ptr<json::object> Records::request(std::string_view listener, std::string_view method,
                                               std::string_view target, json::array headers,
                                               std::string_view body) {
  auto r = std::make_shared<json::object>(json::object{{"seq", nextSeq_++},
                                                       {"listener", listener},
                                                       {"method", method},
                                                       {"target", target},
                                                       {"headers", std::move(headers)}});
  putBody(*r, body);
  (*r)["rule"] = nullptr;
  (*r)["status"] = nullptr;
  requests_.push_back(r);
  return r;
}

std::shared_ptr<WsRecord> Records::webSocket(std::int64_t request, std::string_view listener,
                                             std::string_view target, json::array headers) {
  auto w = std::make_shared<WsRecord>();
  // Drawn from the same counter as requests, so one order covers both lists.
  w->seq = nextSeq_++;
  w->request = request;
  w->listener = listener;
  w->target = target;
  w->headers = std::move(headers);
  websockets_.push_back(w);
  return w;
}

json::object Records::toJson() const {
  json::array requests, websockets;
  for (auto& r : requests_) requests.push_back(*r);
  for (auto& w : websockets_) websockets.push_back(w->toJson());
  return {{"requests", std::move(requests)}, {"websockets", std::move(websockets)}};
}

void Records::clear() {
  // `nextSeq_` is left alone, so numbers are not reused. A connection still running keeps its
  // record, which no longer appears in the log.
  requests_.clear();
  websockets_.clear();
}

}  // namespace mwl
