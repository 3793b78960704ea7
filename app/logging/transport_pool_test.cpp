// The pool's rules on slots set up by hand (bookkeeping only, no sockets).
#include <gtest/gtest.h>

#include "app/logging/transport.hpp"
#include "app/logging/transport_state.hpp"

namespace transport {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct Pooled {
  std::size_t slot;
  Origin origin;
  std::uint8_t owner;        // first byte of the owner key
  std::int64_t usedAgo;      // seconds since last use
  std::int64_t createdAgo;   // seconds since the connection was made
  bool busy = false;
};

OwnerKey owner(std::uint8_t first) {
  OwnerKey key;
  key.bytes[0] = first;
  return key;
}

void setUp(Engine& engine, const std::vector<Pooled>& pooled) {
  Engine::State& state = engine.state();
  std::int64_t now = awakeNow();
  for (const Pooled& p : pooled) {
    Slot& slot = state.slots[p.slot];
    slot.idleOrigin = p.origin;
    slot.owner = owner(p.owner);
    slot.lastUsed = now - p.usedAgo * kSecond;
    slot.created = now - p.createdAgo * kSecond;
    slot.busy = p.busy;
  }
}

const Origin kApi{"api.example.test", 443, true};

TEST(TransportPool, LeaseChoosesReuseEmptyOrVictim) {
  struct Case {
    const char* what;
    std::vector<Pooled> pooled;
    Origin origin;
    std::uint8_t owner;
    bool fresh;
    std::size_t slot;
    bool reuse;
    std::vector<std::size_t> evict;
  };
  const Origin upper{"API.Example.TEST", 443, true};
  const Origin otherPort{"api.example.test", 8443, true};
  const Origin plain{"api.example.test", 443, false};
  std::vector<Pooled> allLive;
  for (std::size_t i = 0; i < kSlots; ++i) {
    allLive.push_back({i, {"other.test", 443, true}, 0, 10 + static_cast<std::int64_t>(i % 3), 20});
  }
  std::vector<Pooled> oneStale = allLive;
  oneStale[9].usedAgo = 40;
  oneStale[5].usedAgo = 25;
  const Case cases[] = {
      {"fresh never reuses", {{0, kApi, 0, 1, 1}}, kApi, 0, true, 1, false, {}},
      {"the latest used of two", {{0, kApi, 0, 5, 9}, {1, kApi, 0, 1, 9}}, kApi, 0, false, 1, true, {}},
      {"stale same-owner same-origin slots are evicted",
       {{0, kApi, 0, 40, 50}, {1, kApi, 0, 1, 9}, {2, kApi, 7, 40, 50}},
       kApi, 0, false, 1, true, {0}},
      {"too old to reuse", {{0, kApi, 0, 1, 300}}, kApi, 0, false, 1, false, {0}},
      {"host case does not matter", {{0, upper, 0, 1, 1}}, kApi, 0, false, 0, true, {}},
      {"the port does", {{0, otherPort, 0, 1, 1}}, kApi, 0, false, 1, false, {}},
      {"and TLS does", {{0, plain, 0, 1, 1}}, kApi, 0, false, 1, false, {}},
      {"another owner's connection", {{0, kApi, 3, 1, 1}}, kApi, 0, false, 1, false, {}},
      {"busy slots are skipped", {{0, kApi, 0, 1, 1, true}}, kApi, 0, false, 1, false, {}},
      {"no room: the oldest live connection gives way", allLive, kApi, 0, false, 2, false, {}},
      {"no room: a stale connection gives way first", oneStale, kApi, 0, false, 9, false, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Engine engine;
    setUp(engine, test.pooled);
    auto lease = engine.lease(test.origin, owner(test.owner), test.fresh);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->slot, test.slot);
    EXPECT_EQ(lease->reuse, test.reuse);
    EXPECT_EQ(lease->evict, test.evict);
    Engine::State& state = engine.state();
    EXPECT_TRUE(state.slots[test.slot].busy);
    EXPECT_EQ(state.slots[test.slot].owner, owner(test.owner));
    for (std::size_t evicted : test.evict) EXPECT_TRUE(state.slots[evicted].busy);
    for (Slot& slot : state.slots) slot.idleOrigin.reset(), slot.busy = false;
  }
}

TEST(TransportPool, VictimStalenessAndAllSlotsBusy) {
  Engine engine;
  std::vector<Pooled> stale;
  for (std::size_t i = 0; i < kSlots; ++i) stale.push_back({i, kApi, 1, 40, 50});
  setUp(engine, stale);
  auto lease = engine.lease(kApi, owner(2), false);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->slot, 0U);  // ties keep the earlier slot
  EXPECT_TRUE(lease->stale);
  EXPECT_TRUE(lease->evict.empty());  // other owner
  for (Slot& slot : engine.state().slots) slot.busy = true;
  EXPECT_EQ(engine.lease(kApi, owner(2), false).error(), Failure::ResourceLimit);
  for (Slot& slot : engine.state().slots) slot.busy = false, slot.idleOrigin.reset();
}

TEST(TransportPool, OriginSurplusKeepsTwoIdleConnectionsWhateverTheirOwners) {
  struct Case {
    const char* what;
    std::vector<Pooled> pooled;
    std::optional<std::size_t> victim;
  };
  const Case cases[] = {
      {"three of one origin", {{0, kApi, 1, 10, 10}, {4, kApi, 2, 20, 20}, {7, kApi, 3, 0, 0}}, 4},
      {"two of one origin", {{0, kApi, 1, 10, 10}, {7, kApi, 3, 0, 0}}, std::nullopt},
      {"a busy one does not count",
       {{0, kApi, 1, 10, 10}, {4, kApi, 2, 20, 20, true}, {7, kApi, 3, 0, 0}},
       std::nullopt},
      {"other origins do not count",
       {{0, kApi, 1, 10, 10}, {4, {"api.example.test", 80, false}, 2, 20, 20}, {7, kApi, 3, 0, 0}},
       std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Engine engine;
    setUp(engine, test.pooled);
    Engine::State& state = engine.state();
    std::optional<std::size_t> victim;
    {
      std::lock_guard lock(state.mutex);
      victim = state.originSurplus(7);
    }
    EXPECT_EQ(victim, test.victim);
    if (victim) {
      EXPECT_TRUE(state.slots[*victim].busy);
    }
    for (Slot& slot : state.slots) slot.idleOrigin.reset(), slot.busy = false;
  }
}

TEST(TransportPool, ExpiryAtTheIdleLimitAndTheAgeLimit) {
  Engine engine;
  Engine::State& state = engine.state();
  Slot& slot = state.slots[0];
  std::int64_t now = awakeNow();
  slot.idleLimit = 4 * kSecond;
  slot.created = now - 10 * kSecond;
  slot.lastUsed = now - 4 * kSecond + 1;
  EXPECT_FALSE(state.expired(slot, now));
  slot.lastUsed = now - 4 * kSecond;
  EXPECT_TRUE(state.expired(slot, now));
  slot.lastUsed = now;
  slot.created = now - 300 * kSecond + kSecond / 2;  // 299.5 s: whole seconds
  EXPECT_FALSE(state.expired(slot, now));
  slot.created = now - 300 * kSecond;
  EXPECT_TRUE(state.expired(slot, now));
}

TEST(TransportPool, ReportLinesAndHistogramBuckets) {
  ConsumerStats stats;
  for (std::uint64_t ms : {0, 50, 51, 5000, 5001, 100000}) stats.record(ConsumerStats::connect_ms, ms);
  EXPECT_EQ(stats[ConsumerStats::connect_ms + 0], 2U);  // 0 and 50 (v < 50 + 1)
  EXPECT_EQ(stats[ConsumerStats::connect_ms + 1], 1U);
  EXPECT_EQ(stats[ConsumerStats::connect_ms + 6], 1U);
  EXPECT_EQ(stats[ConsumerStats::connect_ms + 7], 2U);

  Engine engine;
  EXPECT_EQ(engine.reportText(), "http stats retired=0\n");
  Engine::State& state = engine.state();
  ConsumerStats& inbox = state.stats[static_cast<std::size_t>(Consumer::inbox)];
  inbox.counters[ConsumerStats::requests] = 3;
  inbox.counters[ConsumerStats::reused] = 2;
  inbox.counters[ConsumerStats::probe_first + 1] = 1;
  inbox.record(ConsumerStats::head_ms_reused, 120);
  EXPECT_EQ(engine.reportText(),
            "http stats consumer=inbox requests=3 reused=2 retried=0 reuse_failed=0 "
            "new_connections=0 expired=0 evicted=0 probe_idle=0 probe_fin=1 probe_rst=0 "
            "probe_extra_data=0 probe_unknown=0 "
            "connect_ms=50:0,100:0,250:0,500:0,1000:0,2000:0,5000:0,inf:0 "
            "head_ms_new=50:0,100:0,250:0,500:0,1000:0,2000:0,5000:0,inf:0 "
            "head_ms_reused=50:0,100:0,250:1,500:0,1000:0,2000:0,5000:0,inf:0\n"
            "http stats retired=0\n");
}

}  // namespace
}  // namespace transport
