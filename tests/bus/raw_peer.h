// A D-Bus client marshalled by hand, for tests that need messages sd-bus
// never sends: sd-bus always writes this machine's byte order (little-endian
// here), and it refuses to put some valid UTF-8 into a string. This client
// writes either byte order and any string, and reads messages of either.
// It knows just enough of the wire format for the worker's calls: the basic
// types the worker's methods take, arrays and dict entries.
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/base/types.h"

namespace tarnwick::testing {

enum class ByteOrder { kLittle, kBig };

// Writes values in D-Bus marshalling, aligned from the start of the buffer
// (a body starts 8-aligned, so offsets in the body align alike).
class WireWriter {
 public:
  explicit WireWriter(ByteOrder order) : big_(order == ByteOrder::kBig) {}

  void Align(size_t n) {
    while (buf_.size() % n != 0) buf_.push_back('\0');
  }
  void Byte(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) {
      const int shift = big_ ? 24 - 8 * i : 8 * i;
      buf_.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    buf_.push_back('\0');
  }
  void Signature(std::string_view s) {
    Byte(static_cast<uint8_t>(s.size()));
    buf_.append(s);
    buf_.push_back('\0');
  }
  // Starts an array whose elements align to `element_align`; pass the
  // result to EndArray.
  size_t BeginArray(size_t element_align) {
    U32(0);
    const size_t length_at = buf_.size() - 4;
    Align(element_align);
    starts_.push_back(buf_.size());
    return length_at;
  }
  void EndArray(size_t length_at) {
    const auto length = static_cast<uint32_t>(buf_.size() - starts_.back());
    starts_.pop_back();
    for (int i = 0; i < 4; ++i) {
      const int shift = big_ ? 24 - 8 * i : 8 * i;
      buf_[length_at + i] = static_cast<char>((length >> shift) & 0xff);
    }
  }
  void Map(const StringMap& map) {
    const size_t a = BeginArray(8);
    for (const auto& [k, v] : map) {
      Align(8);
      String(k);
      String(v);
    }
    EndArray(a);
  }
  void ByteArray(const Bytes& bytes) {
    const size_t a = BeginArray(1);
    buf_.append(bytes.begin(), bytes.end());
    EndArray(a);
  }

  const std::string& data() const { return buf_; }

 private:
  bool big_;
  std::string buf_;
  std::vector<size_t> starts_;
};

// Reads values of one message body in the message's byte order.
class WireReader {
 public:
  WireReader(std::string_view data, bool big) : data_(data), big_(big) {}

  bool ok() const { return ok_; }
  void Align(size_t n) { pos_ = (pos_ + n - 1) / n * n; }
  uint8_t Byte() {
    if (pos_ >= data_.size()) return Fail();
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint32_t U32() {
    Align(4);
    if (pos_ + 4 > data_.size()) return Fail();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<uint8_t>(data_[pos_ + i]);
      v |= static_cast<uint32_t>(b) << (big_ ? 24 - 8 * i : 8 * i);
    }
    pos_ += 4;
    return v;
  }
  std::string String() {
    const uint32_t n = U32();
    if (!ok_ || pos_ + n + 1 > data_.size()) {
      Fail();
      return {};
    }
    std::string s(data_.substr(pos_, n));
    pos_ += n + 1;
    return s;
  }
  std::string Signature() {
    const uint8_t n = Byte();
    if (!ok_ || pos_ + n + 1 > data_.size()) {
      Fail();
      return {};
    }
    std::string s(data_.substr(pos_, n));
    pos_ += n + 1;
    return s;
  }
  // Skips one header field value of a basic type.
  void SkipBasic(char type) {
    switch (type) {
      case 'y':
        Byte();
        break;
      case 'u':
      case 'i':
      case 'h':
        U32();
        break;
      case 's':
      case 'o':
        String();
        break;
      case 'g':
        Signature();
        break;
      default:
        Fail();
    }
  }
  size_t pos() const { return pos_; }

 private:
  uint8_t Fail() {
    ok_ = false;
    pos_ = data_.size();
    return 0;
  }

  std::string_view data_;
  bool big_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class RawPeer {
 public:
  static constexpr uint8_t kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4;

  struct Message {
    uint8_t type = 0;
    bool big = false;
    uint32_t serial = 0, reply_serial = 0;
    std::string path, interface, member, error_name, destination, sender, signature;
    std::string body;  // raw, in the sender's byte order

    WireReader Body() const { return WireReader(body, big); }
  };

  // Connects to a "unix:path=..." address, authenticates as this process's
  // user and says Hello. Null, with *error set, on failure.
  // With `unix_fds`, it also agrees with the bus on passing descriptors.
  static std::unique_ptr<RawPeer> Connect(const std::string& address, std::string* error,
                                          bool unix_fds = false) {
    auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = why;
      return std::unique_ptr<RawPeer>();
    };
    const size_t at = address.find("path=");
    if (at == std::string::npos) return fail("not a unix:path address: " + address);
    const std::string path = address.substr(at + 5, address.find(',', at) - (at + 5));
    std::unique_ptr<RawPeer> peer(new RawPeer);
    peer->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (peer->fd_ < 0 || connect(peer->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fail("cannot connect to " + path);
    }
    std::string uid_hex;
    for (char c : std::to_string(getuid())) {
      static const char kHex[] = "0123456789abcdef";
      uid_hex += kHex[static_cast<unsigned char>(c) >> 4];
      uid_hex += kHex[c & 0xf];
    }
    if (!peer->SendRaw(std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n")) {
      return fail("cannot send AUTH");
    }
    const std::string ok = peer->ReadLine(std::chrono::seconds(10));
    if (ok.rfind("OK ", 0) != 0) return fail("authentication refused: " + ok);
    if (unix_fds) {
      if (!peer->SendRaw("NEGOTIATE_UNIX_FD\r\n")) return fail("cannot send NEGOTIATE_UNIX_FD");
      const std::string agree = peer->ReadLine(std::chrono::seconds(10));
      if (agree != "AGREE_UNIX_FD") return fail("descriptors refused: " + agree);
    }
    if (!peer->SendRaw("BEGIN\r\n")) return fail("cannot send BEGIN");
    const uint32_t hello = peer->Call(ByteOrder::kLittle, "org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    const auto reply = peer->WaitReply(hello, std::chrono::seconds(10));
    if (!reply || reply->type != kMethodReturn) return fail("no answer to Hello");
    peer->unique_name_ = reply->Body().String();
    return peer;
  }

  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }

  const std::string& UniqueName() const { return unique_name_; }

  // Sends a method call in `order`; its serial.
  uint32_t Call(ByteOrder order, const std::string& destination, const std::string& path,
                const std::string& interface, const std::string& member,
                const std::string& signature = "", const std::string& body = "") {
    const Header h = CallHeader(destination, path, interface, member, signature);
    return Send(order, h, body) ? h.serial : 0;
  }

  // Sends a method call that carries copies of `fds` (in the header's
  // descriptor count and as SCM_RIGHTS), whatever its signature says; its
  // serial, or 0 when it could not be sent.
  uint32_t CallWithFds(const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& member,
                       const std::string& signature, const std::string& body,
                       const std::vector<int>& fds) {
    Header h = CallHeader(destination, path, interface, member, signature);
    h.unix_fds = static_cast<uint32_t>(fds.size());
    const std::string data = HeaderFor(ByteOrder::kLittle, h, body.size()) + body;
    iovec iov{const_cast<char*>(data.data()), data.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    if (static_cast<size_t>(n) < data.size() && !SendRaw(data.substr(static_cast<size_t>(n)))) {
      return 0;
    }
    return h.serial;
  }

  // Replies to `call` in `order`.
  bool Reply(ByteOrder order, const Message& call, const std::string& signature,
             const std::string& body) {
    Header h;
    h.type = kMethodReturn;
    h.serial = ++serial_;
    h.reply_serial = call.serial;
    h.destination = call.sender;
    h.signature = signature;
    return Send(order, h, body);
  }

  // Waits until a message that satisfies `pred` has been received (looking
  // at those received earlier too); its index in Received(), or -1.
  template <typename Pred>
  int WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t i = 0;; ++i) {
      while (i >= received_.size()) {
        auto m = Receive(deadline);
        if (!m) return -1;
        received_.push_back(std::move(*m));
      }
      if (pred(received_[i])) return static_cast<int>(i);
    }
  }

  // The reply (or error) to the call with `serial`.
  std::optional<Message> WaitReply(uint32_t serial, std::chrono::milliseconds timeout) {
    const int i = WaitFor(
        [&](const Message& m) {
          return (m.type == kMethodReturn || m.type == kError) && m.reply_serial == serial;
        },
        timeout);
    if (i < 0) return std::nullopt;
    return received_[i];
  }

  // The first incoming method call with `member` not taken before.
  std::optional<Message> TakeCall(const std::string& member, std::chrono::milliseconds timeout) {
    const int i = WaitFor(
        [&](const Message& m) {
          return m.type == kMethodCall && m.member == member && taken_.count(m.serial) == 0;
        },
        timeout);
    if (i < 0) return std::nullopt;
    taken_.insert(received_[i].serial);
    return received_[i];
  }

  // Everything received so far, in arrival order.
  const std::vector<Message>& Received() const { return received_; }

  // org.freedesktop.DBus.AddMatch; true when the bus accepted the rule.
  bool AddMatch(const std::string& rule) {
    WireWriter w(ByteOrder::kLittle);
    w.String(rule);
    const uint32_t serial =
        Call(ByteOrder::kLittle, "org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "AddMatch", "s", w.data());
    const auto reply = WaitReply(serial, std::chrono::seconds(10));
    return reply && reply->type == kMethodReturn;
  }

  // org.freedesktop.DBus.RequestName with "do not queue", sent in `order`;
  // the reply code (1 = primary owner) or 0.
  uint32_t RequestName(ByteOrder order, const std::string& name) {
    WireWriter w(order);
    w.String(name);
    w.U32(4);
    const uint32_t serial = Call(order, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName", "su", w.data());
    const auto reply = WaitReply(serial, std::chrono::seconds(10));
    if (!reply || reply->type != kMethodReturn) return 0;
    return reply->Body().U32();
  }

  // Sends a signal whose whole message, header included, is exactly
  // `total` bytes: its body is byte arrays (each within the protocol's
  // 64 MiB for an array) sized to fill it. For messages at a bus's size
  // limit.
  bool SignalOfSize(const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& member, size_t total) {
    constexpr size_t kMaxArray = (size_t{64} << 20) - 8;  // a multiple of 4: no padding between
    Header h;
    h.type = kSignal;
    h.serial = ++serial_;
    h.path = path;
    h.interface = interface;
    h.member = member;
    h.destination = destination;
    const size_t header_guess = HeaderFor(ByteOrder::kLittle, h, 0).size();
    std::vector<size_t> arrays;
    for (size_t left = total > header_guess ? total - header_guess : 0; left > 4;) {
      const size_t n = std::min(kMaxArray, left - 4);
      arrays.push_back(n);
      left -= 4 + n;
      h.signature += "ay";
    }
    // The signature grew the header: take it from the last array.
    const size_t header = HeaderFor(ByteOrder::kLittle, h, 0).size();
    if (arrays.empty() || header - header_guess > arrays.back()) return false;
    arrays.back() -= header - header_guess;
    std::string body;
    for (size_t n : arrays) {
      WireWriter len(ByteOrder::kLittle);
      len.U32(static_cast<uint32_t>(n));
      body += len.data();
      body.append(n, 'x');
    }
    if (header + body.size() != total) return false;
    return SendRaw(HeaderFor(ByteOrder::kLittle, h, body.size()) + body);
  }

 private:
  struct Header {
    uint8_t type = 0;
    uint32_t serial = 0;
    uint32_t reply_serial = 0;
    std::string path, interface, member, destination, signature;
    uint32_t unix_fds = 0;
  };

  RawPeer() = default;

  // The header of a new method call, with the next serial.
  Header CallHeader(const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& member,
                    const std::string& signature) {
    Header h;
    h.type = kMethodCall;
    h.serial = ++serial_;
    h.path = path;
    h.interface = interface;
    h.member = member;
    h.destination = destination;
    h.signature = signature;
    return h;
  }

  // The next message, or nothing by the deadline (or on a broken stream).
  std::optional<Message> Receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto m = Parse()) return m;
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  bool Send(ByteOrder order, const Header& h, const std::string& body) {
    return SendRaw(HeaderFor(order, h, body.size()) + body);
  }

  // The fixed header and the header fields, padded to where the body starts.
  static std::string HeaderFor(ByteOrder order, const Header& h, size_t body_size) {
    WireWriter w(order);
    w.Byte(order == ByteOrder::kBig ? 'B' : 'l');
    w.Byte(h.type);
    w.Byte(0);  // flags: a reply is wanted
    w.Byte(1);  // protocol version
    w.U32(static_cast<uint32_t>(body_size));
    w.U32(h.serial);
    const size_t fields = w.BeginArray(8);
    auto field = [&](uint8_t code, const char* type, const std::string& value) {
      if (value.empty()) return;
      w.Align(8);
      w.Byte(code);
      w.Signature(type);
      if (type[0] == 'g') {
        w.Signature(value);
      } else {
        w.String(value);
      }
    };
    field(1, "o", h.path);
    field(2, "s", h.interface);
    field(3, "s", h.member);
    if (h.reply_serial != 0) {
      w.Align(8);
      w.Byte(5);
      w.Signature("u");
      w.U32(h.reply_serial);
    }
    field(6, "s", h.destination);
    field(8, "g", h.signature);
    if (h.unix_fds != 0) {
      w.Align(8);
      w.Byte(9);
      w.Signature("u");
      w.U32(h.unix_fds);
    }
    w.EndArray(fields);
    w.Align(8);
    return w.data();
  }

  bool SendRaw(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads more input; false at the deadline or when the stream ended.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t nl;
    while ((nl = in_.find("\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return "";
    }
    std::string line = in_.substr(0, nl);
    in_.erase(0, nl + 2);
    return line;
  }

  // One whole message off the front of the input, if it has arrived.
  std::optional<Message> Parse() {
    if (in_.size() < 16) return std::nullopt;
    Message m;
    m.big = in_[0] == 'B';
    WireReader fixed(std::string_view(in_).substr(0, 16), m.big);
    fixed.Byte();
    m.type = fixed.Byte();
    fixed.Byte();
    fixed.Byte();
    const uint32_t body_size = fixed.U32();
    m.serial = fixed.U32();
    const uint32_t fields_size = fixed.U32();
    const size_t header_size = (16 + static_cast<size_t>(fields_size) + 7) / 8 * 8;
    if (in_.size() < header_size + body_size) return std::nullopt;
    WireReader fields(std::string_view(in_).substr(0, 16 + fields_size), m.big);
    for (int i = 0; i < 16; ++i) fields.Byte();
    while (fields.ok() && fields.pos() < 16 + fields_size) {
      fields.Align(8);
      const uint8_t code = fields.Byte();
      const std::string type = fields.Signature();
      if (type.size() != 1) break;
      switch (code) {
        case 1:
          m.path = fields.String();
          break;
        case 2:
          m.interface = fields.String();
          break;
        case 3:
          m.member = fields.String();
          break;
        case 4:
          m.error_name = fields.String();
          break;
        case 5:
          m.reply_serial = fields.U32();
          break;
        case 6:
          m.destination = fields.String();
          break;
        case 7:
          m.sender = fields.String();
          break;
        case 8:
          m.signature = fields.Signature();
          break;
        default:
          fields.SkipBasic(type[0]);
      }
    }
    m.body = in_.substr(header_size, body_size);
    in_.erase(0, header_size + body_size);
    return m;
  }

  int fd_ = -1;
  uint32_t serial_ = 0;
  std::string in_;
  std::string unique_name_;
  std::vector<Message> received_;
  std::set<uint32_t> taken_;  // serials of calls handed out by TakeCall
};

}  // namespace tarnwick::testing
