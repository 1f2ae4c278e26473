#include "http/pool.h"

#include <algorithm>

#include "core/loop.h"
#include "core/text.h"

namespace mw::http {

namespace asio = boost::asio;
using boost::system::error_code;

std::optional<Stream> Pool::take(const std::string& route) {
  auto it = idle_.find(route);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  while (!list.empty()) {
    Idle& entry = list.back();
    const bool usable = Clock::now() < entry.expiry.expiry() && quiet(entry.stream);
    entry.expiry.cancel();
    error_code ignored;
    entry.stream.tcp().cancel(ignored);
    std::optional<Stream> stream;
    if (usable) {
      stream.emplace(std::move(entry.stream));
    } else {
      entry.stream.closeUnused();
    }
    list.pop_back();
    if (stream) return stream;
    release(route);
  }
  return std::nullopt;
}

void Pool::clear() {
  for (auto& [route, list] : idle_) {
    open_[route] -= list.size();
    for (auto& entry : list) entry.stream.closeUnused();
  }
  idle_.clear();
}

bool Pool::reserve(const std::string& route) {
  auto& count = open_[route];
  if (count >= kMaxPerOrigin) return false;
  ++count;
  return true;
}

void Pool::release(const std::string& route) {
  --open_[route];
  wakeOne(route);
}

void Pool::put(const std::string& route, Stream stream, Clock::duration idleFor) {
  const std::uint64_t serial = ++lastSerial_;
  auto& entry =
      idle_[route].emplace_back(std::move(stream), asio::steady_timer(loop_, idleFor), serial);
  entry.expiry.async_wait([this, route, serial](error_code ec) {
    if (auto at = find(route, serial); at && !ec) drop(route, *at);
  });
  watch(route, entry);
  wakeOne(route);
}

asio::awaitable<bool> Pool::waitFor(const std::string& route, Clock::time_point deadline) {
  co_return co_await waiting_[route].wait(deadline);
}

void Pool::wakeOne(const std::string& route) {
  auto it = waiting_.find(route);
  if (it != waiting_.end()) it->second.wakeOne();
}

std::optional<std::list<Pool::Idle>::iterator> Pool::find(const std::string& route,
                                                          std::uint64_t serial) {
  auto it = idle_.find(route);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  auto entry =
      std::find_if(list.begin(), list.end(), [&](const Idle& e) { return e.serial == serial; });
  if (entry == list.end()) return std::nullopt;
  return entry;
}

void Pool::drop(const std::string& route, std::list<Idle>::iterator entry) {
  entry->stream.closeUnused();
  idle_[route].erase(entry);
  release(route);
}

void Pool::watch(const std::string& route, Idle& entry) {
  auto woken = [this, route, serial = entry.serial](error_code ec) {
    auto at = find(route, serial);
    if (!at || ec == asio::error::operation_aborted) return;
    if (!ec && quiet((*at)->stream)) return watch(route, **at);
    drop(route, *at);
  };
  entry.stream.tcp().async_wait(Stream::Tcp::wait_read, std::move(woken));
}

bool Pool::quiet(Stream& stream) {
  auto& socket = stream.tcp();
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  bool idle = ec == asio::error::would_block && stream.buffered() == 0;
  socket.non_blocking(false, ec);
  return idle;
}

Pool& pool() { return asio::use_service<Pool>(ioContext()); }

Clock::duration idleLimit(std::string_view keepAlive) {
  for (std::size_t start = 0; start <= keepAlive.size();) {
    const auto end = std::min(keepAlive.find(',', start), keepAlive.size());
    const auto param = keepAlive.substr(start, end - start);
    start = end + 1;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || asciiLower(trimSpace(param.substr(0, eq))) != "timeout") {
      continue;
    }
    auto value = trimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) break;
    std::chrono::seconds::rep seconds = 0;
    for (char c : value) seconds = std::min(seconds * 10 + (c - '0'), kMaxIdleTime.count() + 1);
    if (seconds <= 1) return Clock::duration::zero();
    return std::min<Clock::duration>(kMaxIdleTime, std::chrono::seconds(seconds - 1));
  }
  return kMaxIdleTime;
}

}  // namespace mw::http
