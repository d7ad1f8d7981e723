// Which connections give way to the partial-message budget, and the lines of
// refused connections on the injected clock.
#include "server/input_limits.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace kavrel::server {
namespace {

using namespace std::chrono_literals;

TEST(BudgetRefusalsTest, LargestHoldersGoFirstAndNoMoreThanNeeded) {
  struct Row {
    const char *name;
    std::vector<uint64_t> held;
    uint64_t budget;
    std::vector<size_t> refused;
  };
  const Row rows[] = {
      {"within the budget", {100, 200, 300}, 600, {}},
      {"one byte over: the largest alone", {100, 300, 201}, 600, {1}},
      {"largest first, then the next largest", {10, 500, 400, 300, 5}, 400, {1, 2}},
      {"a small holder stays while larger ones go", {1, 90, 80, 70, 60}, 100, {1, 2, 3}},
      {"of equal holders the later goes first", {300, 300, 300}, 700, {2}},
      {"all but the smallest", {1000, 2, 999, 998}, 500, {0, 2, 3}},
      {"nothing held, nothing refused", {0, 0}, 0, {}},
      {"holders of nothing are never chosen", {0, 50, 0}, 10, {1}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t total = std::accumulate(row.held.begin(), row.held.end(), uint64_t{0});
    const std::vector<size_t> refused = budget_refusals(row.held, total, row.budget);
    EXPECT_EQ(refused, row.refused);
    // What stays fits, and nobody who stays holds more than one who went.
    uint64_t left = total;
    uint64_t smallest_refused = UINT64_MAX;
    for (size_t i : refused) {
      left -= row.held[i];
      smallest_refused = std::min(smallest_refused, row.held[i]);
    }
    EXPECT_LE(left, row.budget);
    for (size_t i = 0; i < row.held.size(); ++i) {
      if (std::find(refused.begin(), refused.end(), i) == refused.end()) {
        EXPECT_LE(row.held[i], smallest_refused) << i;
      }
    }
  }
}

TEST(RefusalLogTest, OneLinePerSecondPerReasonWithTheCountNotShown) {
  test::LogCapture logs;
  RefusalLog log;
  ManualClock clock;
  const TimePoint start = clock.now();
  log.refused(Refusal::PerAddressLimit, "127.0.0.1:5000", 4, clock.now());
  for (int i = 0; i < 99; ++i) {
    clock.advance(9ms);  // a hundred refusals within 0.9 s
    log.refused(Refusal::PerAddressLimit, "127.0.0.1:" + std::to_string(5001 + i), 4, clock.now());
    log.flush(clock.now());
  }
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, net::LogLevel::WARN);
  EXPECT_EQ(logs.lines()[0].message,
            "RTMP server: refused connection from 127.0.0.1:5000: the per-address limit (4 "
            "connections from one address) reached");

  // Another reason has a second of its own.
  log.refused(Refusal::ConnectionLimit, "127.0.0.2:6000", 256, clock.now());
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1].message,
            "RTMP server: refused connection from 127.0.0.2:6000: the connection limit (256 "
            "connections and TLS handshakes in flight) reached");

  // A second after the first line, the ones not shown are counted.
  clock.set(start + 1s);
  log.flush(clock.now());
  ASSERT_EQ(logs.lines().size(), 3u);
  EXPECT_EQ(logs.lines()[2].message,
            "RTMP server: refused 99 more connections at the per-address limit (4 connections "
            "from one address), not shown");
  log.flush(clock.now());
  EXPECT_EQ(logs.lines().size(), 3u);

  // A refusal inside the next second waits; the next line carries its count.
  log.refused(Refusal::PerAddressLimit, "127.0.0.1:7000", 4, clock.now());
  EXPECT_EQ(logs.lines().size(), 3u);
  clock.advance(1s);
  log.refused(Refusal::PerAddressLimit, "127.0.0.1:7001", 4, clock.now());
  ASSERT_EQ(logs.lines().size(), 4u);
  EXPECT_EQ(logs.lines()[3].message,
            "RTMP server: refused connection from 127.0.0.1:7001: the per-address limit (4 "
            "connections from one address) reached (1 more not shown)");
}

}  // namespace
}  // namespace kavrel::server
