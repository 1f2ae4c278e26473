// Authenticated API calls: one request, its answer's body within the cap, and the answer
// turned into a decoded result or an error fit to show.
#include "cmd/mw/api.h"

#include "core/loop.h"
#include "http/client.h"

namespace mw {
namespace {

// What a failed answer may say about itself.
struct ErrorBody {
  std::string error;
};

void bindFields(json::Fields& f, ErrorBody& b) { f.add("error", b.error); }

}  // namespace

boost::asio::awaitable<Error> callAsync(Config config, std::string method, std::string path,
                                        std::optional<std::string> body, json::Target* result) {
  http::Request request{
      method,
      config.API + path,
      {{"Authorization", "Bearer " + config.Token}, {"Content-Type", "application/json"}},
      std::move(body)};
  // A success answer is read into `result` as it arrives: a device list runs to megabytes.
  std::optional<json::Reader> reader;
  if (result) {
    reader.emplace(*result);
    request.takeBody = [&reader](std::string_view piece) { reader->write(piece); };
  }
  auto response = co_await http::send(std::move(request), http::Limits{});
  if (!response) co_return response.error();
  if (response->status < 300) {
    if (!result) co_return Error();
    co_return reader->finish();
  }
  ErrorBody failure;
  if (!json::decodeInto(response->body, failure) && !failure.error.empty()) {
    co_return Error(failure.error);
  }
  co_return Error(method + " " + path + ": " + http::statusText(*response));
}

Error call(const Config& config, std::string_view method, std::string_view path,
           const std::optional<std::string>& body, json::Target* result) {
  return runSync(callAsync(config, std::string(method), std::string(path), body, result));
}

}  // namespace mw
