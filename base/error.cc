/*
 * Builds immutable error values and reads them back. A failure points to a const State holding its
 * code, text, bus name and cause, while success has no State at all, so the accessors test the
 * pointer first. Wrapping puts the earlier error inside a new State, which forms a chain that
 * Cause() walks one step at a time.
 */
#include "tarnwick/base/error.h"

#include <ostream>

namespace tarnwick {

struct Error::State {
  ErrorCode code = ErrorCode::kUnknown;
  int errno_value = 0;  // for kBusFailure
  std::string text;
  std::string bus_name;
  Error cause;
};

namespace {

// Text() and BusName() return references, so success, which has no State, needs a string that
// outlives the call.
const std::string kEmpty;

// What a failure made with `code` reads as: never success.
ErrorCode FailureCode(ErrorCode code) {
  return code == ErrorCode::kOk ? ErrorCode::kUnknown : code;
}

}  // namespace

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOk:
      return "ok";
    case ErrorCode::kCancelled:
      return "cancelled";
    case ErrorCode::kDeadlineExceeded:
      return "deadline exceeded";
    case ErrorCode::kLimitsExceeded:
      return "limits exceeded";
    case ErrorCode::kStopping:
      return "stopping";
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kAlreadyExists:
      return "already exists";
    case ErrorCode::kBusFailure:
      return "bus failure";
    case ErrorCode::kRemoteError:
      return "remote error";
    case ErrorCode::kInternal:
      return "internal";
    case ErrorCode::kUnknown:
      // Shares the final return with values outside the enumeration.
      break;
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, ErrorCode code) { return os << ErrorCodeName(code); }

Error Error::New(std::string text) { return WithCode(ErrorCode::kUnknown, std::move(text)); }

Error Error::WithCode(ErrorCode code, std::string text) {
  return Error(std::make_shared<const State>(State{FailureCode(code), 0, std::move(text), {}, {}}));
}

Error Error::FromErrno(int errno_value, std::string text) {
  // Either sign is accepted, so a negative return code can be passed as it is: -5 and 5 both store
  // 5.
  const int positive = errno_value < 0 ? -errno_value : errno_value;
  return Error(std::make_shared<const State>(
      State{ErrorCode::kBusFailure, positive, std::move(text), {}, {}}));
}

Error Error::Bus(std::string name, std::string text) {
  return Error(std::make_shared<const State>(
      State{ErrorCode::kRemoteError, 0, std::move(text), std::move(name), {}}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // Wrapping success stays success, so a result can be wrapped without testing it first.
  if (cause.ok()) return Error();
  return Wrap(cause.Code(), prefix, cause);
}

Error Error::Wrap(ErrorCode code, std::string_view prefix, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text(prefix);
  // No separator is added: "open: " and "denied" give "open: denied".
  text += cause.Text();
  code = FailureCode(code);
  // The number survives only under kBusFailure. Rewrapping errno 5 as kNotFound stores 0 here,
  // while the cause keeps its 5.
  const int errno_value = code == ErrorCode::kBusFailure ? cause.state_->errno_value : 0;
  return Error(std::make_shared<const State>(
      State{code, errno_value, std::move(text), cause.BusName(), cause}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  // Unlike Wrap, a successful cause still yields a failure, with code kUnknown and no cause.
  if (cause.ok()) return New(std::move(text));
  return Error(std::make_shared<const State>(
      State{cause.Code(), cause.state_->errno_value, std::move(text), cause.BusName(), cause}));
}

ErrorCode Error::Code() const { return state_ ? state_->code : ErrorCode::kOk; }

int Error::Errno() const {
  return state_ && state_->code == ErrorCode::kBusFailure ? state_->errno_value : 0;
}

const std::string& Error::Text() const { return state_ ? state_->text : kEmpty; }

const std::string& Error::BusName() const { return state_ ? state_->bus_name : kEmpty; }

// The pointer leads into this error's State and must not be used after that State is gone.
const Error* Error::Cause() const { return state_ && state_->cause ? &state_->cause : nullptr; }

}  // namespace tarnwick
