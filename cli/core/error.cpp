#include "core/error.h"

namespace mw {

struct Error::State {
  std::string message;
  std::optional<std::int64_t> exitStatus;
  std::shared_ptr<const State> cause;
};

Error::Error(std::string message)
    : state_(std::make_shared<State>(State{std::move(message), std::nullopt, nullptr})) {}

Error Error::exitCode(std::int64_t status) {
  Error e("exit " + std::to_string(status));
  auto state = std::make_shared<State>(*e.state_);
  state->exitStatus = status;
  e.state_ = std::move(state);
  return e;
}

Error Error::wrap(std::string message) const {
  Error e;
  e.state_ = std::make_shared<State>(State{std::move(message), std::nullopt, state_});
  return e;
}

const std::string& Error::message() const {
  static const std::string none;
  return state_ ? state_->message : none;
}

std::optional<std::int64_t> Error::findExitCode() const {
  for (const State* s = state_.get(); s; s = s->cause.get()) {
    if (s->exitStatus) return s->exitStatus;
  }
  return std::nullopt;
}

}  // namespace mw
