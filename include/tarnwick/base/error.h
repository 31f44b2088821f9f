// Error values: empty on success, otherwise a code, a message text,
// optionally a bus error name or an errno, and optionally the cause it
// wraps. Errors are never thrown across the library's API; operations return
// them (alone or next to a result).
//
// The code decides, the text informs: a program tells one failure from
// another by Code() (a cancelled TransmitAsync is ErrorCode::kCancelled),
// never by comparing texts. The texts read as the library has always
// written them.
//
// An Error is an immutable value; copies share their state and are safe to pass
// between threads. Success holds nothing and costs no allocation.
//
// Both types are [[nodiscard]]: a call whose Error or Result is dropped gets a
// compiler warning, so a failure cannot vanish unnoticed. Where a result is
// deliberately of no interest, the caller says so with a (void) cast and a
// comment saying why.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

// What kind of failure an Error is, after abseil's StatusCode.
enum class ErrorCode : uint8_t {
  kOk = 0,            // success; no failure has this code
  kCancelled,         // a cancel reached the job: its wait was given up
  kDeadlineExceeded,  // a time limit passed before the work was done
  kLimitsExceeded,    // refused at a bound: jobs, memory, message size, threads
  kStopping,          // the worker is stopping, or has stopped
  kInvalidArgument,   // a value given (or received) is not what it must be
  kNotFound,          // what was named does not exist (a cancel for an id that runs no job)
  kAlreadyExists,     // what was to be made or taken is there already (a bus name)
  kBusFailure,        // a call into sd-bus, or the socket beneath it, failed: see Errno()
  kRemoteError,       // a peer answered with an error reply: see BusName()
  kInternal,          // a fault of the program or the library: a call on the wrong thread,
                      // a missing handler, a broken invariant
  kUnknown,           // none of these; what Error::New makes
};

// The code's name in lower case with spaces: "ok", "cancelled", "deadline
// exceeded", ..., "unknown".
std::string_view ErrorCodeName(ErrorCode code);
// Writes ErrorCodeName(code), for test output and logs.
std::ostream& operator<<(std::ostream& os, ErrorCode code);

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given text and the code kUnknown.
  static Error New(std::string text);

  // A failure with the given code and text. kOk is no failure's code: it
  // gives kUnknown.
  static Error WithCode(ErrorCode code, std::string text);

  // A failed call into sd-bus or the socket beneath it: code kBusFailure,
  // Errno() is `errno_value`. sd-bus returns errnos negated; either sign
  // may be passed, the errno kept is positive. Must not be 0.
  static Error FromErrno(int errno_value, std::string text);

  // A failure that came from the bus as an error reply (or was synthesized by
  // the bus library in its place, as the NoReply of a call whose connection
  // closed): code kRemoteError, `name` is the D-Bus error name, `text` its
  // message.
  static Error Bus(std::string name, std::string text);

  // A failure whose text is `prefix` followed by the cause's text; the cause
  // stays reachable through Cause(), and its code, errno and bus name are
  // this error's too. Wrapping success yields success.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // The same with a code of its own, for a failure of another kind than its
  // cause's; the bus name still comes through, the errno only with
  // kBusFailure. Wrapping success yields success here too.
  static Error Wrap(ErrorCode code, std::string_view prefix, const Error& cause);

  // A failure with the given text whose cause is `cause`, for a text that
  // must read as it does while the cause tells more (what was tried, where).
  // Code, errno and bus name are the cause's. With a successful cause it is
  // a failure all the same, with the code kUnknown.
  static Error WithCause(std::string text, const Error& cause);

  bool ok() const { return state_ == nullptr; }
  // True when this is a failure, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return state_ != nullptr; }

  // The kind of failure: the code this error was made with, else its
  // cause's (through any number of wrappers); kOk on success.
  ErrorCode Code() const;
  // The errno of a bus failure (also through wrappers); 0 for any other code.
  int Errno() const;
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
