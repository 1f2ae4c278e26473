// A value or the reason it could not be made: how fallible calls report inside the service.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace mwl {

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  static Outcome failure(std::string why) {
    Outcome o;
    o.error_ = std::move(why);
    return o;
  }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Outcome() = default;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace mwl
