/*
 * Pins down the delays that noted login failures lead to. The first test asks for the delay of a
 * bare count; the others note failures for a name and an address and read the outcome through
 * DelayFor.
 */
#include "vserver/login_throttle.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(LoginThrottleTest, DelayDoublesUpToTheLimit) {
  LoginThrottle throttle(milliseconds(1000));
  // One failure costs 50 ms and each further one doubles it: five give 50 * 16 = 800, six would
  // give 1600 and are cut to the limit of 1000. The huge count must end at the limit too.
  const struct {
    unsigned failures;
    int64_t ms;
  } cases[] = {{0, 0}, {1, 50}, {2, 100}, {3, 200}, {5, 800}, {6, 1000}, {40, 1000}, {4000000000u, 1000}};
  for (const auto& c : cases) EXPECT_EQ(throttle.DelayAfter(c.failures).count(), c.ms) << c.failures;
  LoginThrottle off(milliseconds(0));
  EXPECT_EQ(off.DelayAfter(10).count(), 0);
}

TEST(LoginThrottleTest, CountsPerAccountAndPerAddressAndASuccessClearsTheAccount) {
  LoginThrottle throttle(milliseconds(4000));
  for (int i = 0; i < 3; ++i) throttle.NoteFailure("bob", "10.0.0.2");
  EXPECT_EQ(throttle.DelayFor("bob", "10.0.0.1").count(), 200);    // the account's count
  EXPECT_EQ(throttle.DelayFor("alice", "10.0.0.2").count(), 200);  // the address's count
  EXPECT_EQ(throttle.DelayFor("alice", "10.0.0.1").count(), 0);
  throttle.NoteSuccess("bob");
  EXPECT_EQ(throttle.DelayFor("bob", "10.0.0.1").count(), 0);
  // The address still holds its three failures: 50 * 4 = 200.
  EXPECT_EQ(throttle.DelayFor("bob", "10.0.0.2").count(), 200);
}

TEST(LoginThrottleTest, ManyNamesStayWithinTheTable) {
  LoginThrottle throttle(milliseconds(4000));
  for (size_t i = 0; i < LoginThrottle::kMaxRecords + 100; ++i) throttle.NoteFailure("user" + std::to_string(i), "10.0.0.9");
  // The address keeps counting while names make room for each other.
  EXPECT_EQ(throttle.DelayFor("nobody", "10.0.0.9").count(), 4000);
  EXPECT_EQ(throttle.DelayFor("user" + std::to_string(LoginThrottle::kMaxRecords + 99), "x").count(), 50);
}

}  // namespace
