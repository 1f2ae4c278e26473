// The record of what clients sent, served by the control API's GET /log: every request on an
// API listener and every upgraded relay connection, in arrival order, and their JSON forms.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"

namespace mwl {

namespace json = boost::json;

// One upgraded relay connection, filled in while it runs.
class WsRecord {
 public:
  static constexpr std::size_t kMaxFrames = 1000;
  static constexpr std::size_t kMaxPayload = 4096;
  static constexpr std::size_t kPayloadBudget = 256 * 1024;  // per connection

  std::int64_t seq = 0, request = 0;
  std::string listener, target, device, host;
  std::string connect;  // the device-side address actually used
  int port = 0;
  json::array headers;
  std::uint64_t bytesFromClient = 0, bytesToClient = 0;
  std::string error;
  bool done = false;

  // A client frame begins / more of its payload (unmasked) / it ends.
  void beginFrame(const FrameHeader& h);
  void framePayload(std::span<const std::uint8_t> bytes);
  void endFrame();

  json::object toJson() const;

 private:
  std::vector<json::object> frames_;
  std::size_t dropped_ = 0;
  bool capturing_ = false;
  std::string capture_;
  std::size_t captured_ = 0;
};

class Records {
 public:
  // Records a request; the caller fills in "rule" and "status" as they become known.
  std::shared_ptr<json::object> request(std::string_view listener, std::string_view method,
                                        std::string_view target, json::array headers,
                                        std::string_view body);
  // Records a relay connection; `request` is its request's "seq".
  std::shared_ptr<WsRecord> webSocket(std::int64_t request, std::string_view listener,
                                      std::string_view target, json::array headers);

  // {"requests": [...], "websockets": [...]}
  json::object toJson() const;
  void clear();

 private:
  std::int64_t nextSeq_ = 1;
  std::vector<std::shared_ptr<json::object>> requests_;
  std::vector<std::shared_ptr<WsRecord>> websockets_;
};

}  // namespace mwl
