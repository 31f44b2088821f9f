// A seeded random client throws thousands of calls at the worker program:
// random paths, interfaces (or none), members, signatures and values, with
// and without a reply wanted, plus random dispatcher events. Every reply is
// a success or one of the worker's own refusals, the worker stays up, its
// memory stays flat across rounds, and it still echoes afterwards.
#include <gmock/gmock.h>

#include <random>
#include <set>

#include "tests/bus/echo_program_fixture.h"

namespace tarnwick::worker {
namespace {

using testing::Reply;

// Draws random choices, type signatures and message bodies from one seeded generator, so the same
// seed repeats the same sequence. Signature makes a type and Fill then walks that text, appending
// a value for each type it meets.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, because 0 would wrap the upper bound; for the same
  // reason Pick needs a non-empty vector.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  uint64_t Bits() { return rng_(); }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

  // A random complete type signature, nested at most `depth` deep.
  std::string Signature(int depth) {
    static const std::string kBasic = "ybnqiuxtdsog";
    // At depth 0 only the 12 basic types can be drawn, which ends the recursion. Above that, 4 of
    // 16 draws give an array, dictionary, variant or struct.
    const size_t k = Below(depth > 0 ? 16 : 12);
    if (k < 12) return std::string(1, kBasic[k]);
    switch (k) {
      case 12:
        return "a" + Signature(depth - 1);
      case 13:
        // D-Bus allows only a basic type as a dictionary key, so the key is drawn from kBasic and
        // just the value may nest.
        return "a{" + std::string(1, kBasic[Below(12)]) + Signature(depth - 1) + "}";
      case 14:
        return "v";
      default: {
        std::string s = "(";
        // D-Bus has no empty struct, so there are one to three members.
        for (size_t i = 0, n = 1 + Below(3); i < n; ++i) s += Signature(depth - 1);
        return s + ")";
      }
    }
  }

  // Valid UTF-8 without NUL: ASCII, controls, and characters of other planes.
  std::string Text() {
    std::string s;
    for (size_t i = 0, n = Below(12); i < n; ++i) {
      switch (Below(4)) {
        case 0:
          // Starts at 1 because the text is passed on as a C string, which a NUL would cut short.
          s += static_cast<char>(1 + Below(31));
          break;
        case 1:
          s += "\xc3\xa9";
          break;
        case 2:
          s += "\xf0\x9f\x98\x80";
          break;
        default:
          s += static_cast<char>('a' + Below(26));
          break;
      }
    }
    return s;
  }

  // Appends a random value of the complete type at `sig[pos]`; advances pos.
  int Fill(sd_bus_message* m, const std::string& sig, size_t& pos, int depth) {
    const char t = sig[pos++];
    switch (t) {
      case 'y':
      case 'b':
      case 'n':
      case 'q':
      case 'i':
      case 'u':
      case 'x':
      case 't': {
        // One 64-bit value serves all the integer types, as sd-bus reads only the width it needs
        // from the address. A D-Bus boolean may only be 0 or 1, hence the mask.
        uint64_t v = Bits();
        if (t == 'b') v &= 1;
        return sd_bus_message_append_basic(m, t, &v);
      }
      case 'd': {
        // Made from an integer, so the result is finite, never NaN or infinity.
        const double v = static_cast<double>(static_cast<int64_t>(Bits())) / 7.0;
        return sd_bus_message_append_basic(m, t, &v);
      }
      case 's': {
        const std::string v = Text();
        return sd_bus_message_append_basic(m, t, v.c_str());
      }
      case 'o':
        // Both choices are well-formed, since sd-bus refuses to append a malformed object path.
        return sd_bus_message_append_basic(m, t, Chance(0.5) ? "/" : "/a/b_1");
      case 'g':
        return sd_bus_message_append_basic(m, t, Chance(0.5) ? "" : "a{sv}");
      case 'v': {
        // The outer signature says only "v", so the content type is drawn here. depth can fall
        // below zero on the way down, and the clamp then leaves only basic types, which ends the
        // nesting.
        const std::string inner = Signature(std::max(0, depth - 1));
        int r = sd_bus_message_open_container(m, 'v', inner.c_str());
        size_t p = 0;
        if (r >= 0) r = Fill(m, inner, p, depth - 1);
        return r < 0 ? r : sd_bus_message_close_container(m);
      }
      case 'a': {
        const size_t start = pos;
        // Moves pos past the element type once, however many items follow. In "a{sv}u" start is 1
        // and pos becomes 5, so element is "{sv}" and the caller goes on at "u".
        SkipType(sig, pos);
        const std::string element = sig.substr(start, pos - start);
        const bool dict = element[0] == '{';
        int r = sd_bus_message_open_container(m, 'a', element.c_str());
        for (size_t i = 0, n = Below(4); r >= 0 && i < n; ++i) {
          // Each item reads the element type again from its start. For a dictionary, p begins
          // after the brace, and the two Fill calls take the key and then the value.
          size_t p = dict ? 1 : 0;
          if (dict) {
            r = sd_bus_message_open_container(m, 'e',
                                              element.substr(1, element.size() - 2).c_str());
            if (r >= 0) r = Fill(m, element, p, depth - 1);
            if (r >= 0) r = Fill(m, element, p, depth - 1);
            if (r >= 0) r = sd_bus_message_close_container(m);
          } else {
            r = Fill(m, element, p, depth - 1);
          }
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
      }
      case '(': {
        const size_t start = pos - 1;
        size_t end = start;
        // Finds the end with a separate index, because pos must still walk the members. For "(ii)"
        // at 0, end is 4 and the contents are the 2 characters "ii".
        SkipType(sig, end);
        int r =
            sd_bus_message_open_container(m, 'r', sig.substr(start + 1, end - start - 2).c_str());
        while (r >= 0 && sig[pos] != ')') r = Fill(m, sig, pos, depth - 1);
        // Steps over the closing parenthesis, so the caller finds pos at the next type.
        ++pos;
        return r < 0 ? r : sd_bus_message_close_container(m);
      }
    }
    return -EINVAL;
  }

 private:
  // Advances pos over one complete type: a single character for a basic type or variant, the
  // element too for an array, and everything up to the matching bracket for a struct or dictionary
  // entry. The signature must be well-formed, as the search for the bracket has no other end.
  static void SkipType(const std::string& sig, size_t& pos) {
    const char t = sig[pos++];
    if (t == 'a') {
      SkipType(sig, pos);
    } else if (t == '(' || t == '{') {
      const char close = t == '(' ? ')' : '}';
      while (sig[pos] != close) SkipType(sig, pos);
      ++pos;
    }
  }

  std::mt19937_64 rng_;
};

using BusFuzzTest = EchoProgramTest;

TEST_F(BusFuzzTest, RandomCallsGetOnlyKnownAnswers) {
  const uint32_t seed = [] {
    const char* s = std::getenv("BUS_FUZZ_SEED");
    return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : 20261216u;
  }();
  SCOPED_TRACE("BUS_FUZZ_SEED=" + std::to_string(seed));
  Random rnd(seed);
  StartServing({"-log-level", "trace"});
  const std::string worker = Events()[0].sender;

  const std::vector<std::string> paths = {
      kWorkerPath, kWorkerPath, "/", "/com/orvane", "/com/orvane/Tarnwick1/Worker1", "/x/y"};
  const std::vector<std::string> interfaces = {"",
                                               kWorkerIface,
                                               kWorkerIface,
                                               "org.freedesktop.DBus.Properties",
                                               "org.freedesktop.DBus.Introspectable",
                                               "org.freedesktop.DBus.Peer",
                                               "com.orvane.Tarnwick1.Dispatcher1",
                                               "org.example.Nothing"};
  const std::vector<std::string> members = {"Dispatch",     "Dispatch", "Cancel",     "Get",
                                            "GetAll",       "Set",      "Introspect", "Ping",
                                            "GetMachineId", "Event",    "Transmit",   "Nope"};
  const std::set<std::string> allowed = {
      "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.InvalidArgs",
      "org.freedesktop.DBus.Properties.Error.InterfaceNotFound",
      "org.freedesktop.DBus.Properties.Error.PropertyNotFound",
      "org.freedesktop.DBus.Properties.Error.ReadOnly",
  };

  constexpr int kRounds = 3, kCallsPerRound = 1500;
  long rss_after_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kCallsPerRound; ++i) {
      const std::string path = rnd.Pick(paths);
      const std::string iface = rnd.Pick(interfaces);
      const std::string member = rnd.Pick(members);
      std::string sig;
      if (member == "Dispatch" && rnd.Chance(0.5)) {
        sig = "sssa{ss}ay";
      } else if (member == "Cancel" && rnd.Chance(0.5)) {
        sig = "sss";
      } else if ((member == "Get" || member == "Set") && rnd.Chance(0.5)) {
        sig = member == "Get" ? "ss" : "ssv";
      } else {
        for (size_t k = 0, n = rnd.Below(5); k < n; ++k) sig += rnd.Signature(3);
      }
      const bool no_reply = rnd.Chance(0.25);
      const uint64_t values_seed = rnd.Bits();
      auto fill = [sig, values_seed](sd_bus_message* m) {
        Random values(static_cast<uint32_t>(values_seed));
        size_t pos = 0;
        while (pos < sig.size()) ASSERT_GE(values.Fill(m, sig, pos, 3), 0) << sig;
      };
      if (no_reply) {
        // A fuzzed body may be one sd-bus refuses to send: that is a case as good as any.
        (void)client_->Send([=](sd_bus* bus) {
          sd_bus_message* m = nullptr;
          sd_bus_message_new_method_call(bus, &m, kWorkerName, path.c_str(),
                                         iface.empty() ? nullptr : iface.c_str(), member.c_str());
          fill(m);
          sd_bus_message_set_expect_reply(m, 0);
          return m;
        });
      } else {
        replies.push_back(
            client_->CallAsync(kWorkerName, path, iface, member, fill, std::chrono::seconds(60)));
      }
      if (rnd.Chance(0.05)) {
        // A dispatcher event with a random body; code 1 would end the worker.
        std::string esig = rnd.Chance(0.5) ? "u" : rnd.Signature(2);
        const uint64_t eseed = rnd.Bits();
        (void)dispatcher_->SendEvent(worker, [esig, eseed](sd_bus_message* m) {
          if (esig == "u") {
            sd_bus_message_append(m, "u", 2 + static_cast<uint32_t>(eseed % 1000));
            return;
          }
          Random values(static_cast<uint32_t>(eseed));
          size_t pos = 0;
          if (esig[0] != 'u') values.Fill(m, esig, pos, 2);
        });
      }
    }
    for (auto& f : replies) {
      Reply r = f.get();
      ASSERT_FALSE(r.timed_out);
      if (!r.ok) {
        EXPECT_TRUE(allowed.count(r.error_name)) << r.ToString();
      }
    }
    ASSERT_TRUE(Alive());
    // Sanitizer builds hold freed memory back on purpose (quarantine, shadow
    // memory), so the resident size says nothing about leaks there.
#ifndef TARNWICK_SANITIZED
    const long rss = ProcStatusKb("VmRSS");
    if (round == 0) rss_after_first = rss;
    if (round == kRounds - 1) {
      // The log queue may hold up to 4 MiB of trace lines at the moment of
      // measuring when the machine is busy; growth beyond that is a leak.
      EXPECT_LT(rss, rss_after_first + 12 * 1024)
          << "VmRSS grew from " << rss_after_first << " kB to " << rss << " kB";
    }
#else
    (void)rss_after_first;
#endif
  }

  // Still serving: a plain Dispatch echoes.
  dispatcher_->ClearTransmits();
  ASSERT_TRUE(Dispatch("after-fuzz", "", {{"k", "v"}}, {1, 2, 3}).ok);
  // A fuzzed Dispatch may still be echoing: look for this one's echo among
  // whatever comes.
  bool echoed = false;
  for (size_t n = 1; !echoed && dispatcher_->WaitForTransmits(n, kLong); ++n) {
    const auto t = dispatcher_->Transmits()[n - 1];
    echoed = t.response_to == "after-fuzz" && t.data == Bytes{1, 2, 3};
  }
  EXPECT_TRUE(echoed) << Stderr().substr(Stderr().size() > 3000 ? Stderr().size() - 3000 : 0);
  // The log kept its line format throughout.
  for (const std::string& line : LogLinesWithoutStamp()) {
    ASSERT_TRUE(false) << "a line without a time stamp: " << line.substr(0, 200);
  }
}

}  // namespace
}  // namespace tarnwick::worker
