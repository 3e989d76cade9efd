// SPDX-License-Identifier: BSD-2-Clause
// How a stop request reaches a run: the handler counts SIGINT and SIGTERM, and every thread
// of the run sees the count (the load mode reads it on a second thread).

#include "probe/run/stop.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

namespace orvane::probe {
namespace {

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) (void)sigaction(s, nullptr, &saved_[s]);
    CatchStopSignals();
    stopRequests.store(0);
  }
  void TearDown() override {
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) (void)sigaction(s, &saved_[s], nullptr);
    stopRequests.store(0);
  }

 private:
  struct sigaction saved_[NSIG] {};
};

// A second thread waits, bounded in time, for the count to reach `wanted`.
std::future<bool> Watch(int wanted) {
  return std::async(std::launch::async, [wanted] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stopRequests.load() < wanted) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  });
}

TEST_F(StopSignals, EachSignalCountsAndAnotherThreadSeesIt) {
  struct Step {
    int signal;
    int count;  // after it
  };
  for (const Step& step : {Step{SIGINT, 1}, Step{SIGTERM, 2}, Step{SIGINT, 3}}) {
    auto seen = Watch(step.count);
    ASSERT_EQ(raise(step.signal), 0);
    EXPECT_TRUE(seen.get()) << "signal " << step.signal;
    EXPECT_EQ(stopRequests.load(), step.count);
  }
}

// A write to a closed socket must not end the run before its summary.
TEST_F(StopSignals, ABrokenPipeIsIgnored) {
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_EQ(raise(SIGPIPE), 0);
  EXPECT_EQ(stopRequests.load(), 0);
}

}  // namespace
}  // namespace orvane::probe
