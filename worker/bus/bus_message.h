// One sd-bus message as the rest of the library sees it, and the error of a
// failed sd-bus call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/error.h"
#include "tarnwick/base/types.h"
#include "worker/bus/bus_mutex.h"

typedef struct sd_bus_message sd_bus_message;

namespace tarnwick::worker {

class BusConnection;

// A reference to one sd-bus message, made by a BusConnection and dropped
// under its bus lock. Reading and writing the body go through these methods,
// which take the bus lock; hold a BusLock on BusConnection::Mutex() around a
// sequence of them to take it only once.
//
// Thread-safety: a Message is used by one thread at a time (its members are
// that thread's); the sd-bus message it refers to is only touched under the
// bus lock, since its reference count and the bus it belongs to are shared.
class Message {
 public:
  Message() = default;
  ~Message();
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  explicit operator bool() const { return m_ != nullptr; }

  bool IsMethodCall() const;
  bool IsSignal() const;
  // Header fields; empty when the message has none.
  std::string_view Path() const;
  std::string_view Interface() const;
  std::string_view Member() const;
  std::string_view Sender() const;
  std::string_view Destination() const;
  std::string_view Signature() const;
  // False for a call sent with the no-reply-expected flag.
  bool ExpectsReply() const;

  // Writing the body.
  Error AppendString(std::string_view s);
  Error AppendU32(uint32_t v);
  Error AppendBool(bool v);
  Error AppendU64(uint64_t v);
  Error AppendDouble(double v);
  Error AppendStringMap(const StringMap& map);                    // a{ss}
  Error AppendBytes(const uint8_t* data, size_t size);            // ay
  Error AppendStringArray(const std::vector<std::string>& list);  // as
  Error OpenContainer(char type, const char* contents);
  Error CloseContainer();

  // Reading the body. PeekType returns the next value's type character and,
  // for containers, its contents signature; '\0' at the end of the body or of
  // the current container.
  char PeekType(std::string* contents = nullptr);
  Error ReadString(std::string* out);
  Error ReadU32(uint32_t* out);
  Error ReadStringMap(StringMap* out);        // a{ss}
  Error ReadStringVariant(std::string* out);  // v holding an s; fails for any other v
  Error ReadBytes(Bytes* out);                // ay
  // Reads a basic value of `type` into `out` (sized for that type).
  Error ReadBasic(char type, void* out);
  Error Rewind();
  // Reads an ay without copying it: *data points into the message and stays
  // valid while the message lives. Fails for an array that cannot be read in
  // place (another byte order); ReadBytes reads those.
  Error ReadBytesInPlace(const uint8_t** data, size_t* size);

  // A shared reference to the same message, for holding on to data read in
  // place: its copies may be kept by anyone for as long as they like, on
  // any thread. The last one drops the message under the bus lock, which
  // it keeps alive for that: the connection may be gone by then (the
  // message keeps sd-bus's own object of the bus alive until it goes).
  std::shared_ptr<const void> Share() const;
  // Another reference to the same message, for answering a call later from
  // the connection's own callbacks; dropped under the bus lock like any
  // Message, so not past the connection.
  Message Ref() const;

 private:
  friend class BusConnection;
  Message(BusMutex* mu, sd_bus_message* m) : mu_(mu), m_(m) {}
  void Reset();

  // The bus lock of the connection that made the message, which guards
  // `m_`; null for an empty message.
  BusMutex* mu_ = nullptr;
  // One reference, owned by this Message; the pointee only under the bus lock.
  sd_bus_message* m_ = nullptr;
  // An upper estimate of the body's wire size, kept by the Append methods:
  // sd-bus does not tell, and a message over the bus's limit gets the whole
  // connection dropped by the bus.
  size_t size_ = 0;
};

// The failure of an sd-bus call that returned a negative errno: the errno's
// text, code kBusFailure, Errno() the errno (ECANCELED, ENOTCONN, ...).
Error ErrnoError(int negative_errno);

}  // namespace tarnwick::worker
