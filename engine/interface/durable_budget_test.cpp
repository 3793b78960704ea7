#include "engine/interface/durable_budget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnell::run {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// hard 10000, threshold 8000, tool request cap 1000, model request cap 2000,
// response caps 1500 / 500 / 400, overhead 50, marker reserve 100.
constexpr BudgetConfig kConfig{10000, 8000, 1000, 2000, 1500, 500, 400, 50, 100};

std::size_t index(CallKind kind) { return static_cast<std::size_t>(kind); }

TEST(DurableBudgetTest, RequestCapBoundary) {
  struct Case {
    CallKind kind;
    std::uint64_t cap;
  };
  for (const Case& c : {Case{CallKind::model, 2000}, Case{CallKind::tool, 1000},
                        Case{CallKind::sideEffectTool, 1000}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    for (bool soft : {false, true}) {
      DurableBudget budget(kConfig, 0, 0);
      ASSERT_TRUE(budget.reserveForCall(c.kind, c.cap, soft).has_value());
      auto over = budget.reserveForCall(c.kind, c.cap + 1, soft);
      ASSERT_FALSE(over.has_value());
      const auto s = budget.snapshot();
      if (soft) {
        EXPECT_EQ(over.error(), Error::CapacityDeferred);
        EXPECT_EQ(s.state, BudgetState::ok);
        EXPECT_TRUE(s.deferredPresent);
        EXPECT_EQ(s.deferredRequired, c.cap + 1);
      } else {
        EXPECT_EQ(over.error(), Error::BudgetExhausted);
        EXPECT_EQ(s.state, BudgetState::exhausted);
        EXPECT_EQ(s.required, c.cap + 1);
        EXPECT_FALSE(s.deferredPresent);
      }
      EXPECT_EQ(s.reservationsByKind[index(c.kind)], 1u);
    }
  }
}

TEST(DurableBudgetTest, ReservationSizeAndHardLimit) {
  // A model call of 100 request bytes takes 100 + 1500 + 50 = 1650; with the
  // marker reserve it needs used + 1750 within 10000.
  DurableBudget fits(kConfig, 0, 8250);
  auto r = fits.reserveForCall(CallKind::model, 100, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes, 1650u);
  EXPECT_EQ(r->responseCap, 1500u);
  EXPECT_TRUE(r->active);
  EXPECT_FALSE(r->compaction);
  EXPECT_EQ(fits.reservedBytes(), 1650u);

  // Open reservations count as well: a tool call now needs 8250 + 1650 +
  // 100 + (1 + 500 + 50).
  auto tool = fits.reserveForCall(CallKind::tool, 1, false);
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error(), Error::BudgetExhausted);
  EXPECT_EQ(fits.requiredBytes(), 8250u + 1650 + 100 + 551);

  DurableBudget over(kConfig, 0, 8250);
  auto refused = over.reserveForCall(CallKind::model, 101, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(over.state(), BudgetState::exhausted);
  EXPECT_EQ(over.requiredBytes(), 10001u);
  EXPECT_EQ(over.reservedBytes(), 0u);
}

TEST(DurableBudgetTest, ResponseCapFollowsKind) {
  DurableBudget budget(kConfig, 0, 0);
  EXPECT_EQ(budget.reserveForCall(CallKind::model, 0, false)->responseCap, 1500u);
  EXPECT_EQ(budget.reserveForCall(CallKind::tool, 0, false)->responseCap, 500u);
  EXPECT_EQ(budget.reserveForCall(CallKind::sideEffectTool, 0, false)->responseCap, 400u);
  const auto s = budget.snapshot();
  EXPECT_EQ(s.reservationsByKind, (std::array<std::uint64_t, 3>{1, 1, 1}));
  EXPECT_EQ(s.reserved, 1550u + 550 + 450);
}

TEST(DurableBudgetTest, SoftRefusalIsDeferredOnlyWhileCompactionCanHelp) {
  // used 9000: any model call needs more than the hard limit.
  auto refuse = [](DurableBudget& budget) {
    return budget.reserveForCall(CallKind::model, 10, true).error();
  };
  {
    DurableBudget budget(kConfig, 0, 9000);
    EXPECT_EQ(refuse(budget), Error::CapacityDeferred);
    EXPECT_EQ(budget.snapshot().deferredRequired, 9000u + 100 + 1560);
    EXPECT_EQ(budget.state(), BudgetState::ok);
  }
  {  // three automatic compactions started: the refusal is final
    DurableBudget budget(kConfig, 0, 9000);
    for (int i = 0; i < 3; ++i) {
      budget.beginOperation(true);
      budget.endOperation(false);
    }
    EXPECT_EQ(refuse(budget), Error::BudgetExhausted);
    EXPECT_EQ(budget.state(), BudgetState::exhausted);
    EXPECT_EQ(budget.requiredBytes(), 9000u + 100 + 1560);
  }
  {  // two are not enough to stop the deferral; manual ones do not count
    DurableBudget budget(kConfig, 0, 9000);
    for (bool automatic : {true, true, false, false}) {
      budget.beginOperation(automatic);
      budget.endOperation(false);
    }
    EXPECT_EQ(budget.snapshot().autoCompactionStarts, 2);
    EXPECT_EQ(refuse(budget), Error::CapacityDeferred);
  }
  {  // usage recorded after an automatic compaction and not grown since
    DurableBudget budget(kConfig, 0, 9000);
    budget.beginOperation(true);
    budget.endOperation(true);
    const auto s = budget.snapshot();
    EXPECT_TRUE(s.usageAfterAutoCompactionPresent);
    EXPECT_EQ(s.usageAfterAutoCompaction, 9000u);
    EXPECT_EQ(refuse(budget), Error::BudgetExhausted);
  }
  {  // usage grown since: deferrable again
    DurableBudget budget(kConfig, 0, 7000);
    budget.beginOperation(true);
    budget.endOperation(true);
    auto tool = budget.reserveForCall(CallKind::tool, 0, false);
    ASSERT_TRUE(tool.has_value());
    ASSERT_TRUE(DurableBudget::settleCall(*tool, false, 400, 1950).has_value());
    EXPECT_EQ(budget.usedBytes(), 9000u);
    EXPECT_EQ(refuse(budget), Error::CapacityDeferred);
  }
}

TEST(DurableBudgetTest, DeferredRecordIsClearedBySuccessAndFeedsMarkExhausted) {
  DurableBudget budget(kConfig, 0, 0);
  ASSERT_EQ(budget.reserveForCall(CallKind::model, 2001, true).error(), Error::CapacityDeferred);
  ASSERT_TRUE(budget.reserveForCall(CallKind::model, 10, true).has_value());
  EXPECT_FALSE(budget.snapshot().deferredPresent);

  ASSERT_EQ(budget.reserveForCall(CallKind::model, 2005, true).error(), Error::CapacityDeferred);
  // A hard reservation leaves the record alone.
  ASSERT_TRUE(budget.reserveForCall(CallKind::tool, 10, false).has_value());
  EXPECT_TRUE(budget.snapshot().deferredPresent);
  budget.markExhausted();
  const auto s = budget.snapshot();
  EXPECT_EQ(s.state, BudgetState::exhausted);
  EXPECT_EQ(s.required, 2005u);
  EXPECT_FALSE(s.deferredPresent);

  DurableBudget plain(kConfig, 0, 0);
  plain.markExhausted();
  EXPECT_EQ(plain.requiredBytes(), 10001u);
}

TEST(DurableBudgetTest, CompactionTimeReservationsSkipUsedBytes) {
  DurableBudget budget(kConfig, 0, 9000);
  budget.beginOperation(false);
  // 9000 used would refuse it; during the operation only reserved bytes count.
  auto r = budget.reserveForCall(CallKind::model, 100, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->compaction);
  auto s = budget.snapshot();
  EXPECT_EQ(s.compactionReservations, 1u);
  EXPECT_EQ(s.reservationsByKind[index(CallKind::model)], 1u);

  // Hard reservations are charged as always.
  EXPECT_EQ(budget.reserveForCall(CallKind::tool, 1, false).error(), Error::BudgetExhausted);
  budget.endOperation(false);
}

TEST(DurableBudgetTest, CompactionTimeSettlementCommitsNothing) {
  DurableBudget budget(kConfig, 0, 9000);
  budget.beginOperation(false);
  auto r = budget.reserveForCall(CallKind::model, 100, true);
  auto r2 = budget.reserveForCall(CallKind::model, 100, true);
  ASSERT_TRUE(r.has_value() && r2.has_value());
  ASSERT_TRUE(DurableBudget::settleCall(*r, false, 1500, 1514).has_value());
  EXPECT_EQ(budget.usedBytes(), 9000u);
  auto over = DurableBudget::settleCall(*r2, false, 1501, 0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::ResourceLimit);
  EXPECT_EQ(budget.state(), BudgetState::overflowed);
  EXPECT_EQ(budget.requiredBytes(), 1501u);
  EXPECT_EQ(budget.reservedBytes(), 0u);
}

TEST(DurableBudgetTest, SettleOutcomes) {
  struct Case {
    const char* name;
    bool releaseOnly;
    std::uint64_t payload;
    std::uint64_t durable;
    bool ok;
    std::uint64_t used;      // after
    std::uint64_t required;  // when failed
  };
  // used 1000, tool call of 10 request bytes (560 reserved); the open tool
  // call of the fixture adds 560 more to what a commit must leave room for.
  const Case cases[] = {
      {"commit", false, 500, 514, true, 1000 + 514 + 50, 0},
      {"release only", true, 500, 514, true, 1000, 0},
      {"payload above cap", false, 501, 10, false, 1000, 501},
      {"release only above cap", true, 501, 10, false, 1000, 501},
      // 1000 + d + 50 + 560 + 100 <= 10000 <=> d <= 8290
      {"hard limit exactly", false, 0, 8290, true, 1000 + 8290 + 50, 0},
      {"hard limit passed", false, 0, 8291, false, 1000, 10001},
      {"durable overflow", false, 0, kMax, false, 1000, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableBudget budget(kConfig, 0, 1000);
    auto r = budget.reserveForCall(CallKind::tool, 10, false);
    auto other = budget.reserveForCall(CallKind::tool, 10, false);
    ASSERT_TRUE(r.has_value() && other.has_value());
    auto settled = DurableBudget::settleCall(*r, c.releaseOnly, c.payload, c.durable);
    EXPECT_EQ(settled.has_value(), c.ok);
    EXPECT_FALSE(r->active);
    const auto s = budget.snapshot();
    EXPECT_EQ(s.used, c.used);
    EXPECT_EQ(s.reserved, 560u);
    if (c.ok) {
      EXPECT_EQ(s.state, BudgetState::ok);
    } else {
      EXPECT_EQ(settled.error(), Error::ResourceLimit);
      EXPECT_EQ(s.state, BudgetState::overflowed);
      EXPECT_EQ(s.required, c.required);
    }
    // A second settlement or release of the same reservation does nothing.
    EXPECT_TRUE(DurableBudget::settleCall(*r, false, kMax, kMax).has_value());
    DurableBudget::releaseCall(*r);
    DurableBudget::releaseOverflowed(*r, 1);
    EXPECT_EQ(budget.reservedBytes(), 560u);
    EXPECT_EQ(budget.usedBytes(), c.used);
  }
}

TEST(DurableBudgetTest, ReleaseIsOnceOnly) {
  DurableBudget budget(kConfig, 0, 0);
  auto a = budget.reserveForCall(CallKind::model, 10, false);
  auto b = budget.reserveForCall(CallKind::tool, 10, false);
  ASSERT_TRUE(a.has_value() && b.has_value());
  DurableBudget::releaseCall(*a);
  DurableBudget::releaseCall(*a);
  EXPECT_EQ(budget.reservedBytes(), b->bytes);
  EXPECT_EQ(budget.state(), BudgetState::ok);

  DurableBudget::releaseOverflowed(*b, 77);
  DurableBudget::releaseOverflowed(*b, 88);
  EXPECT_EQ(budget.reservedBytes(), 0u);
  EXPECT_EQ(budget.state(), BudgetState::overflowed);
  EXPECT_EQ(budget.requiredBytes(), 77u);
  EXPECT_EQ(budget.usedBytes(), 0u);
}

TEST(DurableBudgetTest, FailedBudgetRefusesEverythingAndKeepsFirstFailure) {
  DurableBudget budget(kConfig, 0, 0);
  auto open = budget.reserveForCall(CallKind::tool, 10, false);
  ASSERT_TRUE(open.has_value());
  budget.markOverflowed(1234);
  for (CallKind kind : {CallKind::model, CallKind::tool, CallKind::sideEffectTool}) {
    for (bool soft : {false, true}) {
      EXPECT_EQ(budget.reserveForCall(kind, 0, soft).error(), Error::BudgetExhausted);
    }
  }
  budget.markExhausted();
  DurableBudget::releaseOverflowed(*open, 5);
  const auto s = budget.snapshot();
  EXPECT_EQ(s.state, BudgetState::overflowed);
  EXPECT_EQ(s.required, 1234u);
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_FALSE(s.deferredPresent);
}

TEST(DurableBudgetTest, ArithmeticOverflowMarksOverflowed) {
  // Not a valid profile, but the record must not wrap on any words.
  BudgetConfig huge = kConfig;
  huge[kHardLimit] = kMax;
  huge[kModelRequestCap] = kMax;
  huge[kModelResponseCap] = kMax;
  for (bool soft : {false, true}) {
    DurableBudget budget(huge, 0, 0);
    auto r = budget.reserveForCall(CallKind::model, 1, soft);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::BudgetExhausted);
    EXPECT_EQ(budget.state(), BudgetState::overflowed);
    EXPECT_EQ(budget.requiredBytes(), kMax);
    EXPECT_EQ(budget.reservedBytes(), 0u);
  }
  {  // the needed sum wraps: used near the top
    BudgetConfig top = kConfig;
    top[kHardLimit] = kMax;
    DurableBudget budget(top, 0, kMax - 10);
    EXPECT_EQ(budget.reserveForCall(CallKind::tool, 1, false).error(), Error::BudgetExhausted);
    EXPECT_EQ(budget.state(), BudgetState::overflowed);
    EXPECT_EQ(budget.requiredBytes(), kMax);
  }
  {  // hard limit + 1 saturates
    BudgetConfig top = kConfig;
    top[kHardLimit] = kMax;
    DurableBudget budget(top, 0, 0);
    budget.markExhausted();
    EXPECT_EQ(budget.requiredBytes(), kMax);
  }
}

TEST(DurableBudgetTest, ParallelCallsKeepTheBooks) {
  BudgetConfig roomy = kConfig;
  roomy[kHardLimit] = 1073741824;
  DurableBudget budget(roomy, 0, 0);
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&budget, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = budget.reserveForCall(t % 2 ? CallKind::tool : CallKind::sideEffectTool, 5, false);
        if (!r) continue;
        if (i % 2) {
          (void)DurableBudget::settleCall(*r, false, 10, 24);
        } else {
          DurableBudget::releaseCall(*r);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto s = budget.snapshot();
  EXPECT_EQ(s.state, BudgetState::ok);
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.used, std::uint64_t{kThreads} * (kCalls / 2) * (24 + 50));
  EXPECT_EQ(s.reservationsByKind[1] + s.reservationsByKind[2], std::uint64_t{kThreads} * kCalls);
}

TEST(DurableBudgetTest, PayloadReservationLimits) {
  // The fixed reserve is 1500 + 50 + 100 + 2000 = 3650; the run's payloads
  // (its framed input included) share the tool request cap of 1000.
  struct Case {
    const char* name;
    std::uint64_t inputBytes;
    std::uint64_t usedBytes;
    std::string text;
    bool failed = false;  // the budget has failed before
    bool admitted;
  };
  const std::string valid(986, 'a');
  const Case cases[] = {
      {"framed text fills the payload cap", 0, 0, valid, false, true},
      {"one byte more", 0, 0, valid + "a", false, false},
      {"text above the cap", 0, 0, std::string(1001, 'a'), false, false},
      {"the run input counts", 14, 0, std::string(972, 'a'), false, true},
      {"the run input counts, one more", 14, 14, std::string(973, 'a'), false, false},
      {"hard limit reached exactly", 0, 10000 - 3650 - 14, "", false, true},
      {"hard limit passed", 0, 10000 - 3650 - 13, "", false, false},
      {"not UTF-8", 0, 0, "\xff", false, false},
      {"failed budget", 0, 0, "x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurableBudget budget(kConfig, c.inputBytes, c.usedBytes);
    if (c.failed) budget.markExhausted();
    const auto before = budget.snapshot();
    auto bytes = budget.reservePayload(c.text);
    if (c.admitted) {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, c.text.size() + 14);
      EXPECT_EQ(budget.pendingPayloadBytes(), *bytes);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), Error::BudgetRequired);
      EXPECT_EQ(budget.pendingPayloadBytes(), 0u);
      EXPECT_EQ(budget.snapshot().state, before.state);
      EXPECT_EQ(budget.snapshot().required, before.required);
    }
  }
}

TEST(DurableBudgetTest, CommittedPayloadsBecomeUsedAndKeepCountingAgainstTheCap) {
  DurableBudget budget(kConfig, 0, 100);
  auto first = budget.reservePayload(std::string(486, 'a'));  // 500 bytes
  auto second = budget.reservePayload(std::string(286, 'b'));  // 300 bytes
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(budget.pendingPayloadBytes(), 800u);

  budget.commitReserved(*first);
  EXPECT_EQ(budget.usedBytes(), 600u);
  EXPECT_EQ(budget.pendingPayloadBytes(), 300u);
  // The committed 500 still count: 500 + 300 + 214 passes the cap of 1000.
  EXPECT_FALSE(budget.reservePayload(std::string(200, 'c')).has_value());

  // A released payload gives its room back entirely.
  budget.releaseReserved(*second);
  EXPECT_EQ(budget.usedBytes(), 600u);
  EXPECT_EQ(budget.pendingPayloadBytes(), 0u);
  EXPECT_TRUE(budget.reservePayload(std::string(200, 'c')).has_value());
  // Payloads are no call reservations.
  EXPECT_EQ(budget.reservedBytes(), 0u);
}

TEST(DurableBudgetDeathTest, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DurableBudget budget(kConfig, 0, 0);
  auto real = budget.reserveForCall(CallKind::tool, 10, false);
  ASSERT_TRUE(real.has_value());
  Reservation forged = *real;
  forged.bytes = real->bytes + 1;
  EXPECT_DEATH(DurableBudget::releaseCall(forged), "releasing more than is reserved");
  EXPECT_DEATH(
      {
        budget.beginOperation(false);
        budget.beginOperation(false);
      },
      "already active");
  EXPECT_DEATH(budget.endOperation(true), "not begun");
  auto payload = budget.reservePayload("abc");
  ASSERT_TRUE(payload.has_value());
  EXPECT_DEATH(budget.commitReserved(*payload + 1), "more payload than is pending");
  EXPECT_DEATH(budget.releaseReserved(*payload + 1), "more payload than is pending");
}

}  // namespace
}  // namespace varnell::run

namespace varnell::run {
namespace {

TEST(DurableBudgetTest, CandidateGateRefusesOnceTheBudgetHasFailed) {
  DurableBudget budget(kConfig, 0, 0);
  agent::GateAttempt attempt(durableCapacityGate(budget), agent::AttemptKey{1, 1});
  attempt.begin();
  EXPECT_TRUE(attempt.armed());
  const agent::Chunk chunk{agent::Chunk::Kind::text, "hi", {}, {}, {}};
  EXPECT_FALSE(attempt.rejects(chunk));
  EXPECT_FALSE(attempt.refusesCommit());
  budget.markExhausted();
  EXPECT_TRUE(attempt.rejects(chunk));
  EXPECT_TRUE(attempt.refusesCommit());
  attempt.release(agent::ReleaseReason::budgetStop());
  EXPECT_FALSE(attempt.armed());
}

}  // namespace
}  // namespace varnell::run
