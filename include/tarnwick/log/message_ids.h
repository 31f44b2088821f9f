// The catalogued events: what an operator alerts on, each with a MESSAGE_ID
// of its own in the journal (see log.h). The catalog installed beside the
// library (lib/systemd/catalog/tarnwick-worker.catalog) explains each, so
// `journalctl -x` shows why it happened and what to do; an alert keys on
// the id, not on the text:
//
//   journalctl MESSAGE_ID=a407cb98c80d4b2c9f2dbb75c5bf3cc5
//
// The ids never change: a new meaning gets a new id (`systemd-id128 new`).
#pragma once

#include "tarnwick/log/log.h"

namespace tarnwick::log {

// The first Dispatch or Cancel refused at a bound (too many jobs, too much
// memory held), then again at most once a minute while refusals go on.
inline constexpr MessageId kRefusedAtBound{"ebf5fc7efc5a49c488263076091cf363"};
// A stop whose deadline cut jobs short: they ended without END.
inline constexpr MessageId kJobsCutAtStop{"a407cb98c80d4b2c9f2dbb75c5bf3cc5"};
// The bus has read nothing of what the worker sends for a while.
inline constexpr MessageId kBusNotReading{"57a4f07624d24b59887ff8eadc7d3224"};
// Calls to the dispatcher wait on an owner of its name that has left it.
inline constexpr MessageId kCallsOnFormerDispatcher{"5f2bec3dbad54af1b3defb7cb90e6904"};
// The dispatcher's event that ends the worker at once (the echo worker's
// code 1).
inline constexpr MessageId kDispatcherStop{"25ef36c69b8a431a86f84c22787755a7"};
// The program could not start: a bad setting, no bus, the name refused.
inline constexpr MessageId kStartupFailed{"ec218034d94a4754a19855de5fbea862"};

}  // namespace tarnwick::log
