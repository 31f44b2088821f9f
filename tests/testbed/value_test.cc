// Decoding of message bodies into Value trees, checked on messages that crossed a real bus.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/testing/bus_peer.h"
#include "tests/testbed/testbed_util.h"

namespace tarnwick::testing {
namespace {

// Each test passes a callback that appends a body with sd-bus calls. The fixture sends that body
// as a signal from one peer to a second one on a private bus, then hands back the receiver's
// record of it. The tests walk the record's Value tree by index, where arrays, structs, dict
// entries and variants keep their children in items, and compare its printed text. An ASSERT that
// fails inside a callback leaves only the callback, not the test, so the size and signature checks
// after the round trip also guard the indexing that follows.
constexpr char kPath[] = "/com/example/Values";
constexpr char kIface[] = "com.example.Values";

class ValueTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check
    // Connect would go on to use a bus_ that was never set.
    ASSERT_FALSE(HasFatalFailure());
    sender_ = Connect();
    receiver_ = Connect();
    ASSERT_TRUE(sender_ && receiver_);
  }

  // Sends a signal with the given body to the receiver and returns it as recorded there.
  Recorded RoundTrip(const std::string& member, std::function<void(sd_bus_message*)> append) {
    // The signal is addressed to the receiver's unique name, so the bus delivers it to that peer
    // without a match rule.
    Error e = sender_->EmitSignal(receiver_->UniqueName(), kPath, kIface, member, append);
    EXPECT_FALSE(e) << "building or sending the body failed: " << e.Text();
    EXPECT_TRUE(receiver_->WaitForSignals(kIface, member, 1, kLong));
    for (const auto& rec : receiver_->Received()) {
      // The first match is enough: the fixture is new for each test, and each test sends one
      // signal.
      if (rec.IsSignal(kIface, member)) return rec;
    }
    return {};
  }

  std::unique_ptr<BusPeer> sender_;
  std::unique_ptr<BusPeer> receiver_;
};

TEST_F(ValueTest, RichBodyRoundTrips) {
  const uint8_t blob[] = {0x00, 0xff, 0x10};
  Recorded rec = RoundTrip("Rich", [&](sd_bus_message* m) {
    // a{sv} with every kind of variant content, including a nested a{sv} and an ay.
    ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "name", "s", "x"), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "count", "u", 4u), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "ratio", "d", 0.25), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "flag", "b", 1), 0);
    // This entry is opened by hand because its ay comes from a raw buffer through append_array.
    // The three closes that follow this array and the "nested" entry run from the inside out:
    // first the variant, then the entry, and last the outer a{sv}.
    ASSERT_GE(sd_bus_message_open_container(m, 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_append(m, "s", "blob"), 0);
    ASSERT_GE(sd_bus_message_open_container(m, 'v', "ay"), 0);
    ASSERT_GE(sd_bus_message_append_array(m, 'y', blob, sizeof blob), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    ASSERT_GE(sd_bus_message_append(m, "{sv}", "nested", "a{sv}", 1, "inner", "i", -3), 0);
    ASSERT_GE(sd_bus_message_close_container(m), 0);
    // Nested structs and arrays.
    ASSERT_GE(sd_bus_message_append(m, "(i(sd)ab)", -7, "pi", 3.5, 2, 1, 0), 0);
    // A variant inside a variant.
    ASSERT_GE(sd_bus_message_append(m, "v", "v", "(ys)", 9, "deep"), 0);
    // Arrays: empty and filled bytes, strings, arrays of arrays, structs, dicts of dicts.
    ASSERT_GE(sd_bus_message_append_array(m, 'y', nullptr, 0), 0);
    ASSERT_GE(sd_bus_message_append(m, "as", 2, "x", ""), 0);
    // Counts come before elements: 2 inner arrays, the first with 2 elements (1 and 2), the second
    // with 0, which gives [[1,2],[]].
    ASSERT_GE(sd_bus_message_append(m, "aai", 2, 2, 1, 2, 0), 0);
    ASSERT_GE(sd_bus_message_append(m, "a(su)", 1, "a", 1u), 0);
    ASSERT_GE(sd_bus_message_append(m, "a{ua{ss}}", 1, 5u, 1, "k", "v"), 0);
    // Every basic type at its edges.
    ASSERT_GE(sd_bus_message_append(m, "ybnqiuxtd", 255, 0, INT16_MIN, UINT16_MAX, INT32_MIN,
                                    UINT32_MAX, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<uint64_t>::max(), -1e300),
              0);
    ASSERT_GE(sd_bus_message_append(m, "sog", "quote\"back\\slash", "/a/b", "a{sv}"), 0);
  });

  EXPECT_EQ(rec.signature, "a{sv}(i(sd)ab)vayasaaia(su)a{ua{ss}}ybnqiuxtdsog");
  // Eight values from a{sv} to a{ua{ss}} take indexes 0 to 7, the nine basic types 8 to 16, and
  // the s, o and g 17 to 19.
  ASSERT_EQ(rec.body.size(), 20u) << BodyToString(rec.body);
  const auto& b = rec.body;

  // a{sv}
  EXPECT_EQ(b[0].type, 'a');
  EXPECT_EQ(b[0].signature, "a{sv}");
  ASSERT_EQ(b[0].items.size(), 6u);
  const Value& name = b[0].items[0];
  EXPECT_EQ(name.type, 'e');
  EXPECT_EQ(name.signature, "{sv}");
  ASSERT_EQ(name.items.size(), 2u);
  EXPECT_EQ(name.items[0].s, "name");
  EXPECT_EQ(name.items[1].type, 'v');
  ASSERT_EQ(name.items[1].items.size(), 1u);
  EXPECT_EQ(name.items[1].items[0].s, "x");
  // The three steps after b[0] are the entry, its variant (item 1, after the key) and the
  // variant's single content.
  EXPECT_EQ(b[0].items[1].items[1].items[0].u, 4u);
  EXPECT_EQ(b[0].items[2].items[1].items[0].d, 0.25);
  EXPECT_TRUE(b[0].items[3].items[1].items[0].b);
  EXPECT_EQ(b[0].items[4].items[1].items[0].AsBytes(), (Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(b[0].items[4].items[1].items[0].signature, "ay");
  // The bytes of an ay live in the bytes member, not as one child Value each.
  EXPECT_TRUE(b[0].items[4].items[1].items[0].items.empty());
  const Value& nested = b[0].items[5].items[1].items[0];
  EXPECT_EQ(nested.signature, "a{sv}");
  EXPECT_EQ(nested.items.at(0).items.at(1).items.at(0).i, -3);
  EXPECT_EQ(b[0].ToString(),
            "a{sv} {\"name\":<s \"x\">,\"count\":<u 4>,\"ratio\":<d 0.25>,\"flag\":<b true>,"
            "\"blob\":<ay [00 ff 10]>,\"nested\":<a{sv} {\"inner\":<i -3>}>}");
  // Only string values make it into a string map.
  EXPECT_EQ(b[0].AsStringMap(), (StringMap{{"name", "x"}}));

  // Structs.
  EXPECT_EQ(b[1].type, 'r');
  EXPECT_EQ(b[1].signature, "(i(sd)ab)");
  // The signature is printed once, at the top. Nested values are printed bare, except inside a
  // variant, which names the type of its content.
  EXPECT_EQ(b[1].ToString(), "(i(sd)ab) (-7, (\"pi\", 3.5), [true,false])");
  EXPECT_EQ(b[1].items.at(1).signature, "(sd)");

  // Variant in a variant.
  EXPECT_EQ(b[2].ToString(), "v <v <(ys) (9, \"deep\")>>");
  EXPECT_EQ(b[2].items.at(0).items.at(0).items.at(0).u, 9u);

  // Arrays.
  EXPECT_EQ(b[3].ToString(), "ay []");
  // AsBytes is also empty for a value that is no byte array, so the pointer is what shows that an
  // empty ay was decoded as one.
  ASSERT_TRUE(b[3].bytes);
  EXPECT_TRUE(b[3].AsBytes().empty());
  EXPECT_EQ(b[4].ToString(), "as [\"x\",\"\"]");
  EXPECT_EQ(b[5].ToString(), "aai [[1,2],[]]");
  EXPECT_EQ(b[6].ToString(), "a(su) [(\"a\", 1)]");
  EXPECT_EQ(b[7].ToString(), "a{ua{ss}} {5:{\"k\":\"v\"}}");
  EXPECT_EQ(b[7].items.at(0).items.at(1).AsStringMap(), (StringMap{{"k", "v"}}));

  // Basic types.
  EXPECT_EQ(b[8].u, 255u);
  EXPECT_EQ(b[9].type, 'b');
  EXPECT_FALSE(b[9].b);
  EXPECT_EQ(b[10].i, INT16_MIN);
  EXPECT_EQ(b[11].u, UINT16_MAX);
  EXPECT_EQ(b[12].i, INT32_MIN);
  EXPECT_EQ(b[13].u, UINT32_MAX);
  EXPECT_EQ(b[14].i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(b[15].u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(b[16].d, -1e300);
  EXPECT_EQ(b[17].s, "quote\"back\\slash");
  EXPECT_EQ(b[17].ToString(), "s \"quote\\\"back\\\\slash\"");
  EXPECT_EQ(b[18].ToString(), "o \"/a/b\"");
  EXPECT_EQ(b[19].ToString(), "g \"a{sv}\"");

  // Copies compare equal, and share (not copy) the bytes of an ay.
  std::vector<Value> copy = rec.body;
  EXPECT_EQ(copy, rec.body);
  EXPECT_EQ(copy[3].bytes.get(), rec.body[3].bytes.get());
  // Changes the struct's -7 in the copy only. Were items shared as the bytes are, both sides would
  // change and still compare equal.
  copy[1].items[0].i = 8;
  EXPECT_NE(copy, rec.body);
}

TEST_F(ValueTest, DoublesPrintSoThatTheyReadBack) {
  // A fraction with no finite decimal form, a negative zero, a subnormal, and a number needing 12
  // significant digits, which six-digit printing would cut to 1.23457e+08.
  const std::vector<double> values = {1.0 / 3, -0.0, 1e-320, 123456789.125};
  Recorded rec = RoundTrip("Doubles", [&](sd_bus_message* m) {
    for (double d : values) ASSERT_GE(sd_bus_message_append(m, "d", d), 0);
  });
  ASSERT_EQ(rec.body.size(), values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    EXPECT_EQ(rec.body[k].d, values[k]);
    const std::string text = rec.body[k].ToStringBare();
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    // from_chars stops at the first character it cannot use, so reaching the end proves that the
    // whole text is a number.
    EXPECT_EQ(res.ptr, text.data() + text.size()) << text;
    EXPECT_EQ(back, values[k]) << text;
    // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(values[k])) << text;
  }
}

TEST_F(ValueTest, DeeplyNestedBodiesDecode) {
  constexpr int kArrays = 32;    // The most arrays D-Bus allows in one signature.
  constexpr int kVariants = 20;  // Nesting depth of variants (limited only by total depth).
  Recorded rec = RoundTrip("Deep", [&](sd_bus_message* m) {
    std::string contents = "i";
    std::vector<std::string> levels;
    for (int k = 0; k < kArrays; ++k) {
      // levels[k] is the element type of the array opened with it: levels[0] is "i", levels[1] is
      // "ai", and levels[31] has 31 a's. Opening therefore runs from the highest index down,
      // outermost array first.
      levels.push_back(contents);
      contents = "a" + contents;
    }
    for (int k = kArrays - 1; k >= 0; --k) {
      ASSERT_GE(sd_bus_message_open_container(m, 'a', levels[k].c_str()), 0) << k;
    }
    ASSERT_GE(sd_bus_message_append(m, "i", 42), 0);
    for (int k = 0; k < kArrays; ++k) ASSERT_GE(sd_bus_message_close_container(m), 0);

    // Only 19 variants are opened here, as the append of "v" below adds the twentieth, which holds
    // the string.
    for (int k = 0; k < kVariants - 1; ++k) {
      ASSERT_GE(sd_bus_message_open_container(m, 'v', "v"), 0);
    }
    ASSERT_GE(sd_bus_message_append(m, "v", "s", "bottom"), 0);
    for (int k = 0; k < kVariants - 1; ++k) ASSERT_GE(sd_bus_message_close_container(m), 0);
  });
  ASSERT_EQ(rec.body.size(), 2u);

  const Value* v = &rec.body[0];
  for (int k = 0; k < kArrays; ++k) {
    ASSERT_EQ(v->type, 'a') << k;
    // The signature loses one 'a' per level: 33 characters at k = 0, and 2 ("ai") at k = 31.
    ASSERT_EQ(v->signature.size(), static_cast<size_t>(kArrays - k + 1));
    ASSERT_EQ(v->items.size(), 1u) << k;
    v = &v->items[0];
  }
  EXPECT_EQ(v->i, 42);

  v = &rec.body[1];
  for (int k = 0; k < kVariants; ++k) {
    ASSERT_EQ(v->type, 'v') << k;
    ASSERT_EQ(v->items.size(), 1u) << k;
    v = &v->items[0];
  }
  EXPECT_EQ(v->s, "bottom");
}

TEST_F(ValueTest, UnixFdDecodesWithoutTakingTheFd) {
  int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  Recorded rec = RoundTrip(
      "Fd", [fd](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "hs", fd, "after"), 0); });
  close(fd);
  ASSERT_EQ(rec.body.size(), 2u) << BodyToString(rec.body);
  EXPECT_EQ(rec.body[0].type, 'h');
  // The number need not equal fd, since sd-bus duplicates a descriptor when it is appended and the
  // receiver gets one of its own.
  EXPECT_GE(rec.body[0].i, 0);
  // The string shows that decoding goes on correctly past the descriptor.
  EXPECT_EQ(rec.body[1].s, "after");
}

TEST_F(ValueTest, LongByteArraysPrintShortened) {
  Bytes data(1000, 0xab);
  Recorded rec = RoundTrip("Long", [&](sd_bus_message* m) { EXPECT_FALSE(AppendBytes(m, data)); });
  ASSERT_EQ(rec.body.size(), 1u);
  EXPECT_EQ(rec.body[0].AsBytes(), data);
  const std::string text = rec.body[0].ToString();
  // Printed in full, 1000 bytes at two hex digits and a space each would take about 3000
  // characters.
  EXPECT_LT(text.size(), 300u);
  EXPECT_NE(text.find("(1000 bytes)"), std::string::npos) << text;
}

TEST_F(ValueTest, StringMapHelpersRoundTrip) {
  // An empty value and an empty key are both legal in a{ss} and must not be dropped.
  const StringMap map = {{"a", "1"}, {"b", ""}, {"", "empty key"}};
  Recorded rec = RoundTrip("Map", [&](sd_bus_message* m) {
    ASSERT_FALSE(AppendStringMap(m, map));
    // An empty map still has to write its array, or the signature would hold just one a{ss}.
    ASSERT_FALSE(AppendStringMap(m, {}));
  });
  ASSERT_EQ(rec.signature, "a{ss}a{ss}");
  EXPECT_EQ(rec.body[0].AsStringMap(), map);
  EXPECT_TRUE(rec.body[1].AsStringMap().empty());
  EXPECT_EQ(rec.body[1].ToString(), "a{ss} {}");
  // Not a map at all.
  Value u;
  u.type = 'u';
  u.signature = "u";
  EXPECT_TRUE(u.AsStringMap().empty());
  EXPECT_TRUE(u.AsBytes().empty());
}

TEST_F(ValueTest, EmptyBodyDecodesToNothing) {
  // The empty braces make a std::function with no target, so this also checks that a signal can be
  // sent without an append callback.
  Recorded rec = RoundTrip("Empty", {});
  // RoundTrip returns a blank record when nothing arrives, which would pass here too. In that case
  // it is the wait inside RoundTrip that fails the test.
  EXPECT_EQ(rec.signature, "");
  EXPECT_TRUE(rec.body.empty());
}

}  // namespace
}  // namespace tarnwick::testing
