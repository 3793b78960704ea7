#include "app/history/candidate.hpp"

#include <gtest/gtest.h>

#include "app/history/history_model_testing.hpp"

namespace {

using history_testing::Fixture;
using history_testing::RecordingResource;

TEST(OwnedCandidate, CopiesDeeplyAndWipesEveryByteOnRelease) {
  Fixture f;
  f.run().input.attachments.reset();
  f.link();
  RecordingResource resource;
  {
    auto owned = persistence::OwnedCandidate::copy(f.state, &resource);
    ASSERT_TRUE(owned);
    const persistence::TaskStateWire& c = owned->candidate();
    ASSERT_EQ(c.tasks.size(), 1u);
    const persistence::RunWire& run = c.tasks[0].runs[0];
    EXPECT_EQ(run.input.text, "hello");
    EXPECT_NE(run.input.text->data(), f.run().input.text->data());
    EXPECT_EQ(run.outputs[0].sha256, Fixture::kDigest);
    EXPECT_EQ(c.tasks[0].input_submissions[0].submission.operation_id, "op-2");
    EXPECT_FALSE(run.model_error.has_value());
    EXPECT_FALSE(run.cause.has_value());
    EXPECT_EQ(owned->bookkeeping.attempts, 0u);
    EXPECT_GT(resource.live, 0u);
  }
  EXPECT_EQ(resource.live, 0u);
  EXPECT_EQ(resource.nonZeroOnReturn, 0u);
}

TEST(OwnedCandidate, EmptyTextStaysPresentWithoutAllocation) {
  Fixture f;
  f.task().title = "";
  f.task().runs = {};
  f.task().ui_history = {};
  f.task().input_submissions = {};
  f.state.tasks = f.tasks;
  RecordingResource resource;
  auto owned = persistence::OwnedCandidate::copy(f.state, &resource);
  ASSERT_TRUE(owned);
  EXPECT_TRUE(owned->candidate().tasks[0].runs.empty());
  EXPECT_EQ(owned->candidate().tasks[0].title.size(), 0u);
  EXPECT_TRUE(owned->candidate().default_approval_mode.has_value());
}

TEST(OwnedCandidate, FailedAllocationReleasesThePartialCopy) {
  Fixture f;
  for (std::size_t failAt : {1u, 5u, 20u}) {
    RecordingResource resource;
    resource.failAt = failAt;
    auto owned = persistence::OwnedCandidate::copy(f.state, &resource);
    ASSERT_FALSE(owned) << failAt;
    EXPECT_EQ(owned.error(), persistence::Error::OutOfMemory);
    EXPECT_EQ(resource.live, 0u);
    EXPECT_EQ(resource.nonZeroOnReturn, 0u);
  }
}

TEST(Health, AllowsWriteTable) {
  using persistence::Health;
  // Rows: the seven healths; columns: write classes 0 to 3.
  const bool table[7][4] = {
      {false, false, false, false},  // unavailable
      {true, true, true, true},      // ready
      {true, true, true, true},      // degraded
      {false, false, false, false},  // read_failed
      {false, false, false, false},  // corrupt
      {false, true, true, true},     // write_failed
      {false, false, true, false},   // outcome_unknown
  };
  for (int h = 0; h < 7; ++h) {
    for (std::uint8_t c = 0; c < 4; ++c) {
      EXPECT_EQ(persistence::allowsWrite(static_cast<Health>(h), c), table[h][c]) << h << " " << +c;
    }
  }
  EXPECT_EQ(persistence::healthName(Health::outcome_unknown), "outcome_unknown");
}

}  // namespace
