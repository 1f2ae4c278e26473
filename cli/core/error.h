// Error values: every fallible operation returns one instead of throwing or printing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mw {

// An error, or "no error" when default-constructed. Converts to true when it holds an error,
// so `if (auto err = f()) return err;` reads like the happy path.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // An error that carries an exit status for main to hand back; its message is "exit N".
  static Error exitCode(std::int64_t status);

  // A new error with `message`, wrapping this one as its cause.
  Error wrap(std::string message) const;

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const;

  // The first exit status found walking the chain from this error inward.
  std::optional<std::int64_t> findExitCode() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// A value, or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  // The error; "no error" when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace mw
