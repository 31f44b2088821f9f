/*
 * Builds immutable, shared error states that chain to their causes; wrapping carries the cause's
 * bus name outward, so the outermost error still reports it.
 */
#include "tarnwick/base/error.h"

namespace tarnwick {

struct Error::State {
  std::string text;
  std::string bus_name;
  Error cause;
};

namespace {
// Gives the accessors something to return by reference when there is no state.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const State>(State{std::move(text), {}, {}}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text(prefix);
  // No separator is added: "open: " around "denied" gives "open: denied".
  text += cause.Text();
  return Error(std::make_shared<const State>(State{std::move(text), cause.BusName(), cause}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  // Unlike Wrap, this creates a state even when the cause is ok.
  return Error(std::make_shared<const State>(State{std::move(text), cause.BusName(), cause}));
}

Error Error::Bus(std::string name, std::string text) {
  return Error(std::make_shared<const State>(State{std::move(text), std::move(name), {}}));
}

const std::string& Error::Text() const { return state_ ? state_->text : kEmpty; }

const std::string& Error::BusName() const { return state_ ? state_->bus_name : kEmpty; }

// The pointer aims into the shared state, so it must not outlive the last Error holding that
// state.
const Error* Error::Cause() const { return state_ && state_->cause ? &state_->cause : nullptr; }

}  // namespace tarnwick
