#include "tarnwick/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "worker/bus/bus_message.h"

namespace tarnwick {
namespace {

// Success is what every echo returns: it must stay one pointer's worth, with
// nothing behind it.
static_assert(sizeof(Error) <= 2 * sizeof(void*));

TEST(Error, WrapKeepsCauseAndPrefixesText) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Error::Wrap("prefix: ", ok).ok());

  Error cause = Error::Bus("org.example.Error.Failed", "it broke");
  Error wrapped = Error::Wrap("cannot call Transmit: ", cause);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped.Text(), "cannot call Transmit: it broke");
  EXPECT_EQ(wrapped.BusName(), "org.example.Error.Failed");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "it broke");
  Error twice = Error::Wrap("outer: ", wrapped);
  EXPECT_EQ(twice.Text(), "outer: cannot call Transmit: it broke");
  EXPECT_EQ(twice.Cause()->Cause()->Text(), "it broke");
}

// A text kept as it reads, with a cause that tells more: the cause's chain
// stays reachable and its bus name comes through.
TEST(Error, WithCauseKeepsTheTextAndTheChain) {
  Error errno_cause = Error::Bus("org.example.Error.Gone", "No such file or directory");
  Error tried = Error::Wrap("cannot connect to unix:path=/x: ", errno_cause);
  Error e = Error::WithCause("cannot connect to bus: No such file or directory", tried);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "cannot connect to bus: No such file or directory");
  EXPECT_EQ(e.BusName(), "org.example.Error.Gone");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "cannot connect to unix:path=/x: No such file or directory");
  ASSERT_NE(e.Cause()->Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Cause()->Text(), "No such file or directory");
  EXPECT_TRUE(Error::WithCause("failed", Error()));
}

// Each way of making a failure gives its code, and wrappers report the
// code of what they wrap, however deep, unless given one of their own.
TEST(Error, CodeComesFromTheMakerAndThroughWrappers) {
  struct Case {
    const char* name;
    Error e;
    ErrorCode want;
  };
  const Case cases[] = {
      {"New", Error::New("x"), ErrorCode::kUnknown},
      {"WithCode", Error::WithCode(ErrorCode::kStopping, "x"), ErrorCode::kStopping},
      {"WithCode(kOk)", Error::WithCode(ErrorCode::kOk, "x"), ErrorCode::kUnknown},
      {"FromErrno", Error::FromErrno(ENOTCONN, "x"), ErrorCode::kBusFailure},
      {"Bus", Error::Bus("org.example.Error.Busy", "busy"), ErrorCode::kRemoteError},
      {"WithCause of nothing", Error::WithCause("x", Error()), ErrorCode::kUnknown},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.e) << c.name;
    EXPECT_EQ(c.e.Code(), c.want) << c.name;
    const Error once = Error::Wrap("a: ", c.e);
    const Error twice = Error::Wrap("b: ", once);
    const Error kept = Error::WithCause("a text of its own", twice);
    EXPECT_EQ(once.Code(), c.want) << c.name;
    EXPECT_EQ(twice.Code(), c.want) << c.name;
    EXPECT_EQ(kept.Code(), c.want) << c.name;
    EXPECT_EQ(twice.Text(), "b: a: " + c.e.Text()) << c.name;

    const Error own = Error::Wrap(ErrorCode::kLimitsExceeded, "c: ", twice);
    EXPECT_EQ(own.Code(), ErrorCode::kLimitsExceeded) << c.name;
    EXPECT_EQ(own.Text(), "c: " + twice.Text()) << c.name;
    ASSERT_NE(own.Cause(), nullptr) << c.name;
    EXPECT_EQ(own.Cause()->Code(), c.want) << c.name;
    // And a plain wrapper above it reports the wrapper's code, not the root's.
    EXPECT_EQ(Error::Wrap("d: ", own).Code(), ErrorCode::kLimitsExceeded) << c.name;
  }
  EXPECT_EQ(Error().Code(), ErrorCode::kOk);
  EXPECT_TRUE(Error::Wrap(ErrorCode::kInternal, "x: ", Error()).ok());
  EXPECT_EQ(Error::Wrap(ErrorCode::kOk, "x: ", Error::New("y")).Code(), ErrorCode::kUnknown);
}

// A bus failure keeps its errno, positive whichever sign it came with, up
// through the wrappers that keep its code; other codes have none.
TEST(Error, ErrnoOfABusFailureComesThroughWrappers) {
  const Error negative = Error::FromErrno(-ECANCELED, "Operation canceled");
  const Error positive = Error::FromErrno(ECANCELED, "Operation canceled");
  EXPECT_EQ(negative.Errno(), ECANCELED);
  EXPECT_EQ(positive.Errno(), ECANCELED);
  EXPECT_EQ(negative.Text(), "Operation canceled");
  EXPECT_TRUE(negative.BusName().empty());

  const Error wrapped = Error::Wrap("cannot follow x: ", Error::Wrap("y: ", negative));
  EXPECT_EQ(wrapped.Errno(), ECANCELED);
  EXPECT_EQ(Error::WithCause("lost", wrapped).Errno(), ECANCELED);

  // A wrapper of another kind has no errno of its own; its cause still has.
  const Error limit = Error::Wrap(ErrorCode::kLimitsExceeded, "no thread: ", wrapped);
  EXPECT_EQ(limit.Errno(), 0);
  ASSERT_NE(limit.Cause(), nullptr);
  EXPECT_EQ(limit.Cause()->Errno(), ECANCELED);
  EXPECT_EQ(Error::Wrap(ErrorCode::kBusFailure, "again: ", limit).Errno(), 0);

  for (const Error& e : {Error(), Error::New("x"), Error::WithCode(ErrorCode::kCancelled, "x"),
                         Error::Bus("org.example.Error.Busy", "busy")}) {
    EXPECT_EQ(e.Errno(), 0) << e.Code();
  }
}

// A remote error keeps its bus name through wrappers, also those that give
// a code of their own, and has no errno.
TEST(Error, RemoteErrorKeepsItsBusName) {
  const Error reply = Error::Bus("org.freedesktop.DBus.Error.ServiceUnknown", "no such name");
  const Error wrapped = Error::Wrap(ErrorCode::kInternal, "cannot call Transmit: ", reply);
  EXPECT_EQ(wrapped.BusName(), "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(Error::Wrap("x: ", wrapped).BusName(), "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(Error::WithCause("lost", reply).Code(), ErrorCode::kRemoteError);
  EXPECT_EQ(reply.Errno(), 0);
}

// The seam turns sd-bus's negative errnos into failures that keep them:
// the text reads as the errno's, the errno is there to decide on.
TEST(Error, SeamKeepsTheErrnoOfAnSdBusFailure) {
  for (int e : {ECANCELED, ENOTCONN, ETIMEDOUT, ENOMEM, EACCES}) {
    const Error err = worker::ErrnoError(-e);
    EXPECT_EQ(err.Code(), ErrorCode::kBusFailure) << e;
    EXPECT_EQ(err.Errno(), e);
    EXPECT_EQ(err.Text(), std::strerror(e));
  }
}

TEST(Error, EveryCodeHasANameOfItsOwn) {
  std::set<std::string_view> names;
  for (int c = 0; c <= static_cast<int>(ErrorCode::kUnknown); ++c) {
    const std::string_view name = ErrorCodeName(static_cast<ErrorCode>(c));
    EXPECT_FALSE(name.empty()) << c;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  std::ostringstream out;
  out << ErrorCode::kDeadlineExceeded;
  EXPECT_EQ(out.str(), "deadline exceeded");
}

}  // namespace
}  // namespace tarnwick
