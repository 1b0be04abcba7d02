// GuessLimiter: clients that name instances not live or not their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/GuessLimiter.h"

namespace telod {
namespace {

TEST(TelodGuessing, EachClientHeldBackIsLoggedOnceAWindowWithItsCount) {
  using Clock = GuessLimiter::Clock;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::vector<std::string> lines;
  GuessLimiter::Settings settings;
  settings.misses = 3;
  settings.clients = 4;
  GuessLimiter limiter(settings, [&](const std::string& line) { lines.push_back(line); });
  const std::string guesser = "address 192.0.2.1";
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.missed(guesser, t0 + milliseconds(i)), i < 3) << i;
  EXPECT_TRUE(limiter.held(guesser, t0 + seconds(1)));
  EXPECT_FALSE(limiter.held("address 192.0.2.2", t0 + seconds(1)));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.missed(guesser, t0 + seconds(30)));
  limiter.report(t0 + seconds(59));
  EXPECT_TRUE(lines.empty()) << lines[0];
  const std::string line = "guessing: " + guesser + " named 15 instances not live or not its own "
                           "in 60 s (more than 3): held to its own instances";
  limiter.report(t0 + seconds(61));
  EXPECT_EQ(lines, std::vector<std::string>{line});
  limiter.report(t0 + seconds(62));
  EXPECT_EQ(lines.size(), 1u);

  // Still held: the next window's line has that window's count.
  EXPECT_FALSE(limiter.missed(guesser, t0 + seconds(62)));
  EXPECT_FALSE(limiter.missed(guesser, t0 + seconds(63)));
  limiter.report(t0 + seconds(125));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" named 2 instances "), std::string::npos) << lines[1];

  // A window without a miss, and it is served as anyone.
  EXPECT_FALSE(limiter.held(guesser, t0 + seconds(124)));
  EXPECT_TRUE(limiter.missed(guesser, t0 + seconds(200)));
  limiter.report(t0 + seconds(400));
  EXPECT_EQ(lines.size(), 2u);

  // The table is bounded, and forgets clients a window after their last miss.
  for (int i = 0; i < 6; ++i) limiter.missed("address 198.51.100." + std::to_string(i), t0 + seconds(500));
  EXPECT_EQ(limiter.tracked(), 4u);
  limiter.missed("address 203.0.113.1", t0 + seconds(600));
  EXPECT_EQ(limiter.tracked(), 1u);
}

}  // namespace
}  // namespace telod
