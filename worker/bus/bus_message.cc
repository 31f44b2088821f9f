/*
 * Wraps the sd-bus calls on one message and turns their negative errno results into Error values.
 * Appending writes the body in call order and also grows size_, which BusConnection::CheckSize
 * compares with the bus's limit before Send hands the message over. Reading moves a position kept
 * inside the sd-bus message, so reads must follow the order of the body's signature until Rewind
 * starts them again. Ref and Share add references to the same underlying message, not copies of
 * it.
 */
#include "worker/bus/bus_message.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "base/format_internal.h"
#include "tarnwick/base/format.h"

namespace tarnwick::worker {

// strerror_r wants the positive errno, so -ENOTCONN is negated for the text, while
// Error::FromErrno is given the negative value as it came.
Error ErrnoError(int negative_errno) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(-negative_errno, buf, sizeof buf);
  return Error::FromErrno(negative_errno, text);
}

namespace {

// A header field the message lacks comes back as null, and building a string_view from a null
// pointer is undefined, so null becomes an empty view.
std::string_view View(const char* s) {
  return s != nullptr ? std::string_view(s) : std::string_view();
}

// sd-bus calls may return a positive number on success, so only values below zero count as
// failure.
Error Check(int r) { return r < 0 ? ErrnoError(r) : Error(); }

// Appends one string. sd-bus checks strings for valid UTF-8 one character at
// a time, which dominated the cost of large texts (the printout of a
// payload); plain ASCII is valid as it stands and is copied into place.
// Anything else takes sd-bus's checked path, which refuses invalid UTF-8 and,
// as before, ends the string at an embedded NUL.
int AppendStringTo(sd_bus_message* m, std::string_view s) {
  if (!IsPlainAscii(s)) {
    // A string_view need not end in a NUL, but sd_bus_message_append_basic reads up to one, hence
    // the copy.
    const std::string terminated(s);
    return sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, terminated.c_str());
  }
  char* space = nullptr;
  // Reserves s.size() bytes in the body and sets the terminator itself; only the text is left to
  // fill in. An empty view may have a null data(), which memcpy must not be given even for zero
  // bytes.
  const int r = sd_bus_message_append_string_space(m, s.size(), &space);
  if (r >= 0 && !s.empty()) std::memcpy(space, s.data(), s.size());
  return r;
}

}  // namespace

// Every operation on a message holds the bus lock (see bus_mutex.h).

Message::~Message() { Reset(); }

Message::Message(Message&& other) noexcept : mu_(other.mu_), m_(other.m_), size_(other.size_) {
  // The source must end up empty, or both objects would drop the single reference.
  other.mu_ = nullptr;
  other.m_ = nullptr;
  other.size_ = 0;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    // Runs before mu_ is replaced, because the old message must be dropped under its own
    // connection's lock. Without the self-assignment test this would drop the very message being
    // assigned.
    Reset();
    mu_ = other.mu_;
    m_ = other.m_;
    size_ = other.size_;
    other.mu_ = nullptr;
    other.m_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void Message::Reset() {
  // An empty message has a null mu_, so this test has to come before the lock.
  if (m_ == nullptr) return;
  BusLock lock(*mu_);
  sd_bus_message_unref(m_);
  m_ = nullptr;
}

bool Message::IsMethodCall() const {
  BusLock lock(*mu_);
  // The null interface and member match any call; an error result is negative and reads as false.
  return sd_bus_message_is_method_call(m_, nullptr, nullptr) > 0;
}

bool Message::IsSignal() const {
  BusLock lock(*mu_);
  return sd_bus_message_is_signal(m_, nullptr, nullptr) > 0;
}

// Like the other header getters, returns a view into the message's own memory, valid only while a
// reference to the message is held.
std::string_view Message::Path() const {
  BusLock lock(*mu_);
  return View(sd_bus_message_get_path(m_));
}

std::string_view Message::Interface() const {
  BusLock lock(*mu_);
  return View(sd_bus_message_get_interface(m_));
}

std::string_view Message::Member() const {
  BusLock lock(*mu_);
  return View(sd_bus_message_get_member(m_));
}

std::string_view Message::Sender() const {
  BusLock lock(*mu_);
  return View(sd_bus_message_get_sender(m_));
}

std::string_view Message::Destination() const {
  BusLock lock(*mu_);
  return View(sd_bus_message_get_destination(m_));
}

std::string_view Message::Signature() const {
  BusLock lock(*mu_);
  // The 1 asks for the signature of the whole body, not just that of the container being read.
  return View(sd_bus_message_get_signature(m_, 1));
}

bool Message::ExpectsReply() const {
  BusLock lock(*mu_);
  return sd_bus_message_get_expect_reply(m_) > 0;
}

namespace {
// Wire size of a string with its length, terminator and worst-case padding.
size_t StringSize(size_t n) { return 4 + n + 1 + 7; }
}  // namespace

Error Message::AppendString(std::string_view s) {
  // Counted before the append, so a failed append still raises the estimate. "abc" adds 4 + 3 + 1
  // + 7 = 15.
  size_ += StringSize(s.size());
  BusLock lock(*mu_);
  return Check(AppendStringTo(m_, s));
}

Error Message::AppendU32(uint32_t v) {
  size_ += 8;
  BusLock lock(*mu_);
  return Check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_UINT32, &v));
}

Error Message::AppendU64(uint64_t v) {
  size_ += 8;
  BusLock lock(*mu_);
  return Check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_UINT64, &v));
}

Error Message::AppendDouble(double v) {
  size_ += 8;
  BusLock lock(*mu_);
  return Check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_DOUBLE, &v));
}

Error Message::AppendBool(bool v) {
  size_ += 8;
  BusLock lock(*mu_);
  // sd-bus reads a boolean through an int pointer, so the address of a one-byte bool would not do.
  const int b = v ? 1 : 0;
  return Check(sd_bus_message_append_basic(m_, SD_BUS_TYPE_BOOLEAN, &b));
}

Error Message::AppendStringMap(const StringMap& map) {
  size_ += 8;
  // A map of just "a" to "bc" adds 8 for the array, then 8 + 13 + 14 for the entry, 43 in all.
  for (const auto& [k, v] : map) size_ += 8 + StringSize(k.size()) + StringSize(v.size());
  BusLock lock(*mu_);
  int r = sd_bus_message_open_container(m_, SD_BUS_TYPE_ARRAY, "{ss}");
  // The first negative r ends the loop and skips the remaining steps, so the caller gets the error
  // of the call that failed. Containers opened by then are not closed.
  for (auto it = map.begin(); r >= 0 && it != map.end(); ++it) {
    r = sd_bus_message_open_container(m_, SD_BUS_TYPE_DICT_ENTRY, "ss");
    if (r >= 0) r = AppendStringTo(m_, it->first);
    if (r >= 0) r = AppendStringTo(m_, it->second);
    if (r >= 0) r = sd_bus_message_close_container(m_);
  }
  if (r >= 0) r = sd_bus_message_close_container(m_);
  return Check(r);
}

Error Message::AppendBytes(const uint8_t* data, size_t size) {
  size_ += 8 + size;
  BusLock lock(*mu_);
  return Check(sd_bus_message_append_array(m_, SD_BUS_TYPE_BYTE, data, size));
}

Error Message::AppendStringArray(const std::vector<std::string>& list) {
  size_ += 8;
  for (const auto& s : list) size_ += StringSize(s.size());
  BusLock lock(*mu_);
  int r = sd_bus_message_open_container(m_, SD_BUS_TYPE_ARRAY, "s");
  for (auto it = list.begin(); r >= 0 && it != list.end(); ++it) {
    r = AppendStringTo(m_, *it);
  }
  if (r >= 0) r = sd_bus_message_close_container(m_);
  return Check(r);
}

Error Message::OpenContainer(char type, const char* contents) {
  // The contents signature is counted too, since a variant carries it on the wire.
  size_ += 16 + (contents != nullptr ? std::string_view(contents).size() : 0);
  BusLock lock(*mu_);
  return Check(sd_bus_message_open_container(m_, type, contents));
}

Error Message::CloseContainer() {
  BusLock lock(*mu_);
  return Check(sd_bus_message_close_container(m_));
}

char Message::PeekType(std::string* contents) {
  BusLock lock(*mu_);
  char type = 0;
  const char* c = nullptr;
  // An error and the end of the body both give '\0', and *contents is then left untouched.
  if (sd_bus_message_peek_type(m_, &type, &c) <= 0) return '\0';
  if (contents != nullptr) *contents = c != nullptr ? c : "";
  return type;
}

Error Message::ReadString(std::string* out) {
  BusLock lock(*mu_);
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(m_, SD_BUS_TYPE_STRING, &s);
  if (r < 0) return ErrnoError(r);
  // Zero means that the body or the current container has no more values, which sd-bus does not
  // treat as an error.
  if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing string value");
  out->assign(s);
  return Error();
}

Error Message::ReadU32(uint32_t* out) {
  BusLock lock(*mu_);
  int r = sd_bus_message_read_basic(m_, SD_BUS_TYPE_UINT32, out);
  if (r < 0) return ErrnoError(r);
  if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing uint32 value");
  return Error();
}

Error Message::ReadStringVariant(std::string* out) {
  BusLock lock(*mu_);
  int r = sd_bus_message_enter_container(m_, SD_BUS_TYPE_VARIANT, "s");
  if (r < 0) return ErrnoError(r);
  if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing variant value");
  const char* s = nullptr;
  r = sd_bus_message_read_basic(m_, SD_BUS_TYPE_STRING, &s);
  if (r < 0) return ErrnoError(r);
  if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing string value");
  *out = s;
  // Leaves the variant so that the next read continues with the value after it.
  return Check(sd_bus_message_exit_container(m_));
}

Error Message::ReadStringMap(StringMap* out) {
  BusLock lock(*mu_);
  int r = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "{ss}");
  if (r < 0) return ErrnoError(r);
  if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing a{ss} value");
  // Entries are added to what *out already holds: a key seen again takes the later value, and a
  // failure midway leaves the entries read so far.
  const char* k = nullptr;
  const char* v = nullptr;
  while ((r = sd_bus_message_read(m_, "{ss}", &k, &v)) > 0) (*out)[k] = v;
  if (r < 0) return ErrnoError(r);
  return Check(sd_bus_message_exit_container(m_));
}

Error Message::ReadBytes(Bytes* out) {
  BusLock lock(*mu_);
  const void* p = nullptr;
  size_t n = 0;
  int r = sd_bus_message_read_array(m_, SD_BUS_TYPE_BYTE, &p, &n);
  if (r == -EOPNOTSUPP) {
    // sd-bus reads arrays in place only in this machine's byte order, but a
    // sender may pick either. Bytes need no swapping: the array is read one
    // element at a time instead, its length as the sender wrote it.
    r = sd_bus_message_enter_container(m_, SD_BUS_TYPE_ARRAY, "y");
    if (r < 0) return ErrnoError(r);
    if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing ay value");
    // push_back only adds, so old contents must go first; the in-place path below replaces them
    // through assign.
    out->clear();
    uint8_t b = 0;
    while ((r = sd_bus_message_read_basic(m_, SD_BUS_TYPE_BYTE, &b)) > 0) out->push_back(b);
    if (r < 0) return ErrnoError(r);
    return Check(sd_bus_message_exit_container(m_));
  }
  if (r < 0) return ErrnoError(r);
  const auto* b = static_cast<const uint8_t*>(p);
  out->assign(b, b + n);
  return Error();
}

// `out` must suit `type`: an int for a boolean, a const char* for a string, which then points into
// the message.
Error Message::ReadBasic(char type, void* out) {
  BusLock lock(*mu_);
  int r = sd_bus_message_read_basic(m_, type, out);
  if (r < 0) return ErrnoError(r);
  if (r == 0) return Error::WithCode(ErrorCode::kInvalidArgument, "missing value");
  return Error();
}

Error Message::Rewind() {
  BusLock lock(*mu_);
  // The 1 rewinds to the start of the whole body, not just of the current container.
  return Check(sd_bus_message_rewind(m_, 1));
}

Error Message::ReadBytesInPlace(const uint8_t** data, size_t* size) {
  BusLock lock(*mu_);
  const void* p = nullptr;
  size_t n = 0;
  const int r = sd_bus_message_read_array(m_, SD_BUS_TYPE_BYTE, &p, &n);
  // On failure *data and *size keep their old values.
  if (r < 0) return ErrnoError(r);
  *data = static_cast<const uint8_t*>(p);
  *size = n;
  return Error();
}

namespace {

// One message held for a Payload and its copies; the last copy drops it.
// Both members are constant after construction.
struct SharedMessage {
  std::shared_ptr<BusMutex> mu;
  sd_bus_message* m = nullptr;
  ~SharedMessage() {
    // The lock is released at the end of this body, before the members are destroyed. That order
    // matters when `mu` is the last reference to the mutex, which must not be freed while locked.
    BusLock lock(*mu);
    sd_bus_message_unref(m);
  }
};

}  // namespace

Message Message::Ref() const {
  BusLock lock(*mu_);
  // The new Message starts with size_ at 0; the estimate is not carried over.
  return Message(mu_, sd_bus_message_ref(m_));
}

std::shared_ptr<const void> Message::Share() const {
  BusLock lock(*mu_);
  // Made before the reference is taken: a failed allocation leaves no
  // reference behind.
  auto held = std::make_shared<SharedMessage>();
  // Needs the mutex to be owned by a shared_ptr already; shared_from_this throws otherwise.
  held->mu = mu_->shared_from_this();
  held->m = sd_bus_message_ref(m_);
  // The conversion to shared_ptr<const void> keeps the original deleter, so the last copy still
  // runs ~SharedMessage.
  return held;
}

}  // namespace tarnwick::worker
