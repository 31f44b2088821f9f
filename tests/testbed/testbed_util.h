// Small helpers shared by the test bed's own tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tarnwick/testing/bus_daemon.h"
#include "tarnwick/testing/bus_peer.h"

namespace tarnwick::testing {

inline constexpr auto kLong = std::chrono::seconds(10);         // for what must happen
inline constexpr auto kShort = std::chrono::milliseconds(300);  // for what must not

// A temp dir removed when the test ends, pass or fail.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwick-test-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A private bus and a helper to connect peers to it.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [bus, err] = PrivateBus::Start(options_);
    ASSERT_FALSE(err) << err.Text();
    bus_ = std::move(bus);
  }

  std::unique_ptr<BusPeer> Connect() {
    auto [peer, err] = BusPeer::Connect(bus_->address());
    EXPECT_FALSE(err) << err.Text();
    return std::move(peer);
  }

  PrivateBus::Options options_;
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace tarnwick::testing
