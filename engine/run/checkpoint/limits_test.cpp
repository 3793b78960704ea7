// The host's checkpoint limits and the session's durable budget config.
#include "engine/run/checkpoint/limits.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace varnell::checkpoint {
namespace {

CheckpointLimitsV1 soundLimits() {
  CheckpointLimitsV1 r{};
  r.struct_size = sizeof r;
  r.max_stream_bytes = kGiB;
  r.max_section_bytes = kGiB;
  r.max_text_bytes = 16 * kMiB;
  r.max_messages = 1000;
  r.max_blocks_per_message = 100;
  r.chunk_bytes = 65536;
  return r;
}

TEST(CheckpointLimits, FromAbiChecksRecordRangesAndRelations) {
  struct Case {
    const char* name;
    std::function<void(CheckpointLimitsV1&)> change;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"sound", [](CheckpointLimitsV1&) {}, std::nullopt},
      {"stream 224", [](CheckpointLimitsV1& r) { r.max_stream_bytes = 224; }, Error::InvalidBudget},
      {"stream 225", [](CheckpointLimitsV1& r) { r.max_stream_bytes = 225; }, std::nullopt},
      {"stream 1 GiB + 1", [](CheckpointLimitsV1& r) { r.max_stream_bytes = kGiB + 1; }, Error::ResourceLimit},
      {"chunk 0", [](CheckpointLimitsV1& r) { r.chunk_bytes = 0; }, Error::InvalidBudget},
      {"chunk 1", [](CheckpointLimitsV1& r) { r.chunk_bytes = 1; }, std::nullopt},
      {"chunk 1 MiB", [](CheckpointLimitsV1& r) { r.chunk_bytes = kMiB; }, std::nullopt},
      {"chunk 1 MiB + 1", [](CheckpointLimitsV1& r) { r.chunk_bytes = kMiB + 1; }, Error::ResourceLimit},
      {"section 0", [](CheckpointLimitsV1& r) { r.max_section_bytes = 0; }, Error::InvalidBudget},
      {"section 1 GiB + 1", [](CheckpointLimitsV1& r) { r.max_section_bytes = kGiB + 1; }, Error::InvalidBudget},
      {"text above section",
       [](CheckpointLimitsV1& r) {
         r.max_section_bytes = 100;
         r.max_text_bytes = 101;
       },
       Error::InvalidBudget},
      {"stream below section (not compared)", [](CheckpointLimitsV1& r) { r.max_stream_bytes = 300; },
       std::nullopt},
      {"text 0", [](CheckpointLimitsV1& r) { r.max_text_bytes = 0; }, Error::InvalidBudget},
      {"messages 0", [](CheckpointLimitsV1& r) { r.max_messages = 0; }, Error::InvalidBudget},
      {"blocks 0", [](CheckpointLimitsV1& r) { r.max_blocks_per_message = 0; }, Error::InvalidBudget},
      {"size", [](CheckpointLimitsV1& r) { r.struct_size = 80; }, Error::InvalidArgument},
      {"reserved word", [](CheckpointLimitsV1& r) { r.reserved = 1; }, Error::InvalidArgument},
      {"second reserved word", [](CheckpointLimitsV1& r) { r.reserved2 = 1; }, Error::InvalidArgument},
      {"reserved tail", [](CheckpointLimitsV1& r) { r.reserved_tail[3] = 1; }, Error::InvalidArgument},
      // The record is refused before its ranges are looked at.
      {"reserved word and a bad range",
       [](CheckpointLimitsV1& r) {
         r.reserved_tail[0] = 1;
         r.max_stream_bytes = kGiB + 1;
       },
       Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointLimitsV1 record = soundLimits();
    c.change(record);
    auto limits = Limits::fromAbi(record);
    if (c.error) {
      ASSERT_FALSE(limits.has_value());
      EXPECT_EQ(limits.error(), *c.error);
    } else {
      ASSERT_TRUE(limits.has_value());
      EXPECT_EQ(limits->maxStreamBytes, record.max_stream_bytes);
      EXPECT_EQ(limits->chunkBytes, record.chunk_bytes);
    }
  }
}

TEST(CheckpointBudgetConfig, ValidateRowsCapsAndTheCrossFieldRule) {
  struct Case {
    const char* name;
    std::size_t word;  // 1-based, 0: none
    std::uint64_t value;
    bool ok;
  };
  // A valid base: hard 1000, soft 900, payloads 100, reserves 200, overhead
  // 10, marker reserve 91.
  const BudgetConfig::Words base{1000, 900, 100, 100, 200, 200, 200, 10, 91};
  const Case cases[] = {
      {"base", 0, 0, true},
      {"hard 224", 1, 224, false},
      {"hard 1 GiB + 1", 1, kGiB + 1, false},
      {"hard 1 GiB", 1, kGiB, true},
      {"soft 224", 2, 224, false},
      {"soft 225", 2, 225, true},
      {"soft equal to hard", 2, 1000, false},
      {"soft one below hard", 2, 999, true},
      {"payload 0", 3, 0, false},
      {"model payload 0", 4, 0, false},
      {"model payload equal to hard", 4, 1000, false},
      {"model payload below hard", 4, 999, true},
      {"tool reserve 0", 6, 0, false},
      {"effect reserve near hard", 7, 999, true},
      {"call overhead 0", 8, 0, false},
      {"marker reserve 90", 9, 90, false},
      {"marker reserve 91", 9, 91, true},
      {"marker reserve equal to hard", 9, 1000, false},
      {"model reserve + overhead + marker equal to hard", 5, 899, false},
      {"model reserve + overhead + marker below hard", 5, 898, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetConfig::Words words = base;
    if (c.word != 0) words[c.word - 1] = c.value;
    auto result = BudgetConfig::fromWords(words).validate();
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), Error::InvalidProfile);
    }
  }

  // The 16 MiB caps (the payload's as min(hard, 16 MiB)) need a hard limit
  // above them; the model payload has none.
  const BudgetConfig::Words big{kGiB, 1000, 1000, 1000, 1000, 1000, 1000, 10, 91};
  EXPECT_TRUE(BudgetConfig::fromWords(big).validate());
  for (std::size_t word : {3u, 5u, 6u, 7u}) {
    SCOPED_TRACE(word);
    BudgetConfig::Words w = big;
    w[word - 1] = 16 * kMiB;
    EXPECT_TRUE(BudgetConfig::fromWords(w).validate());
    w[word - 1] = 16 * kMiB + 1;
    EXPECT_FALSE(BudgetConfig::fromWords(w).validate());
  }
  BudgetConfig::Words modelPayload = big;
  modelPayload[3] = 16 * kMiB + 1;
  EXPECT_TRUE(BudgetConfig::fromWords(modelPayload).validate());
}

TEST(CheckpointBudgetConfig, DefaultsPassAndKeepTheirOrder) {
  const BudgetConfig defaults;
  EXPECT_TRUE(defaults.validate());
  EXPECT_EQ(defaults.words(), (BudgetConfig::Words{67108864, 50331648, 8388608, 16777216, 4194304, 2097152,
                                                   2097152, 4096, 1024}));
  EXPECT_EQ(BudgetConfig::fromWords(defaults.words()).words(), defaults.words());
  EXPECT_LT(defaults.reserveBytes(), defaults.hardBytes);
}

TEST(CheckpointBudgetConfig, MarkerTexts) {
  EXPECT_EQ(kBudgetExhaustedMarker, R"({"varnell":"checkpoint_budget_exhausted"})");
  EXPECT_EQ(kPayloadLimitMarker, R"({"varnell":"checkpoint_payload_resource_limit","side_effect":"indeterminate"})");
  EXPECT_EQ(kMinMarkerReserveBytes, kPayloadLimitMarker.size() + 14);
}

}  // namespace
}  // namespace varnell::checkpoint
