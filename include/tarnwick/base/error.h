// Error values: empty on success, otherwise a message text, optionally a bus
// error name, and optionally the cause it wraps. Errors are never thrown across
// the library's API; operations return them (alone or next to a result).
//
// An Error is an immutable value; copies share their state and are safe to pass
// between threads.
//
// Both types are [[nodiscard]]: a call whose Error or Result is dropped gets a
// compiler warning, so a failure cannot vanish unnoticed. Where a result is
// deliberately of no interest, the caller says so with a (void) cast and a
// comment saying why.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given text.
  static Error New(std::string text);

  // A failure whose text is `prefix` followed by the cause's text; the cause
  // stays reachable through Cause(). Wrapping success yields success.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // A failure with the given text whose cause is `cause`, for a text that
  // must read as it does while the cause tells more (what was tried, where).
  // With a successful cause it is a failure all the same.
  static Error WithCause(std::string text, const Error& cause);

  // A failure that came from the bus as an error reply (or was synthesized by
  // the bus library): `name` is the D-Bus error name, `text` its message.
  static Error Bus(std::string name, std::string text);

  bool ok() const { return state_ == nullptr; }
  // True when this is a failure, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return state_ != nullptr; }

  // The message text; empty on success.
  const std::string& Text() const;
  // The D-Bus error name of a bus error (also through wrappers); empty if none.
  const std::string& BusName() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;

 private:
  struct State;
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// A result together with its error; `value` carries no meaning on failure.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace tarnwick
