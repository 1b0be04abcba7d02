// The service's table of producer instances.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "registry/MemoryRegistry.h"
#include <zaminfo/common/TELOException.h>

namespace telod {
namespace {

// Collecting the ids in a set proves them distinct: a repeated id would leave fewer than 1000
// entries. Closing one must then make both a second close and with() return false, the latter
// without running its callback.
TEST(TelodRegistry, InstancesLiveUntilClosedAndEndOnce) {
  MemoryRegistry registry;
  std::set<int> ids;
  for (int i = 0; i < 1000; ++i) {
    const int id = registry.create(60000);
    EXPECT_GT(id, 0);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
  const int id = *ids.begin();
  int seen = 0;
  EXPECT_TRUE(registry.with(id, [&](ProducerInstance& p) { seen = p.id; }));
  EXPECT_EQ(seen, id);
  EXPECT_TRUE(registry.close(id));
  EXPECT_FALSE(registry.close(id));
  EXPECT_FALSE(registry.with(id, [](ProducerInstance&) { ADD_FAILURE() << "ran on a closed instance"; }));
  EXPECT_EQ(registry.liveCount(), 999u);
}

TEST(TelodRegistry, AnInstanceIdleBeyondItsIntervalIsGone) {
  MemoryRegistry registry;
  const int idle = registry.create(1);
  const int busy = registry.create(60000);
  // Far past the 1 ms interval and far short of the 60000 ms one, so only the first instance can
  // have ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(registry.with(idle, [](ProducerInstance&) {}));
  EXPECT_FALSE(registry.close(idle));
  EXPECT_TRUE(registry.with(busy, [](ProducerInstance&) {}));
}

TEST(TelodRegistry, RefusesNewInstancesWhenFull) {
  MemoryRegistry registry;
  // The long interval keeps early instances from ending during the fill, which would free places
  // and let the extra create succeed.
  for (size_t i = 0; i < ProducerRegistry::kMaxInstances; ++i) registry.create(60000);
  try {
    registry.create(60000);
    FAIL() << "created past the limit";
  } catch (const zam::info::TELOException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot register producer: too many live instances (100000)");
  }
}

TEST(TelodRegistry, EachClientHasACapOfItsOwnThatEndedInstancesFree) {
  MemoryRegistry registry;
  // Creations under one key share a cap of 2; only the key and the interval vary.
  auto creation = [](const std::string& key, long long ms) {
    ProducerRegistry::Creation c;
    c.terminationIntervalMs = ms;
    c.clientKey = key;
    c.maxPerClient = 2;
    return c;
  };
  registry.create(creation("a", 60000));
  registry.create(creation("a", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The short-lived one has ended: room for one more, then no more.
  registry.create(creation("a", 60000));
  try {
    registry.create(creation("a", 60000));
    FAIL() << "created past the client's cap";
  } catch (const zam::info::TELOException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot register producer: too many live instances for this client (2)");
  }
  // Three creations succeeded for "a" and one has ended, so two count; the refused fourth must
  // leave no trace.
  EXPECT_EQ(registry.liveCount("a"), 2u);
  const int other = registry.create(creation("b", 60000));
  EXPECT_EQ(registry.liveCount("b"), 1u);
  EXPECT_TRUE(registry.close(other));
  EXPECT_EQ(registry.liveCount("b"), 0u);
  // Closing b's only instance leaves just a's two in the total.
  EXPECT_EQ(registry.liveCount(), 2u);
}

// The deadline must follow the interval as the callback leaves it, in both directions, not the one
// given at creation.
TEST(TelodRegistry, AnIntervalChangedByACommandMovesTheDeadline) {
  MemoryRegistry registry;
  const int shortened = registry.create(60000);
  const int lengthened = registry.create(30);
  ASSERT_TRUE(registry.with(shortened, [](ProducerInstance& p) { p.terminationIntervalMs = 1; }));
  // This has to run within 30 ms of the creation, or the instance has already ended and with()
  // returns false.
  ASSERT_TRUE(registry.with(lengthened, [](ProducerInstance& p) { p.terminationIntervalMs = 60000; }));
  // 60 ms outlasts both the shortened 1 ms and the original 30 ms, so the second instance survives
  // only if its new interval took effect.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(registry.with(shortened, [](ProducerInstance&) {}));
  EXPECT_TRUE(registry.with(lengthened, [](ProducerInstance&) {}));
  EXPECT_EQ(registry.liveCount(), 1u);
}

}  // namespace
}  // namespace telod
