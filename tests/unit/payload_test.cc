// Payload, the data an asynchronous handler gets: a read-only byte range
// that owns what it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "tarnwick/worker/worker.h"

namespace tarnwick::worker {
namespace {

TEST(Payload, IsARangeOverItsBytes) {
  for (const Bytes& bytes : {Bytes{}, Bytes{'h'}, Bytes{'h', 'i', 0, 0xff, '\n'}}) {
    const Payload p(bytes);
    EXPECT_EQ(p.end() - p.begin(), static_cast<std::ptrdiff_t>(bytes.size()));
    EXPECT_TRUE(std::equal(p.begin(), p.end(), bytes.begin(), bytes.end()));
    // Range-for, and what a handler builds from it.
    Bytes seen;
    for (uint8_t b : p) seen.push_back(b);
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(Bytes(p.begin(), p.end()), p.ToBytes());
    EXPECT_EQ(p.begin(), p.span().data());
  }
}

TEST(Payload, CopiesShareBytesThatOutliveTheOriginal) {
  Bytes bytes(4096);
  std::iota(bytes.begin(), bytes.end(), 0);
  Payload copy;
  {
    const Payload p(bytes);
    copy = p;
    EXPECT_EQ(copy.begin(), p.begin());  // shared, not copied
  }
  bytes.assign(bytes.size(), 0);  // the payload holds its own bytes, not these
  ASSERT_EQ(copy.size(), 4096u);
  for (size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy.begin()[i], static_cast<uint8_t>(i));
}

}  // namespace
}  // namespace tarnwick::worker
