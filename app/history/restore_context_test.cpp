#include "app/history/restore_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/history/history_model_testing.hpp"

namespace {

using history_testing::RecordingResource;

TEST(RestoreContext, PlainCopyBoundsTheTextAndAllocatesNothingWhenRefused) {
  RecordingResource resource;
  persistence::Restore r = persistence::Restore::plain(&resource, history_testing::limits());
  const std::string ten(10, 'x');
  const std::string long20(20, 'y');  // beyond the short-string buffer
  EXPECT_EQ(std::string_view(r.copy(r.self, ten, 10).value()), ten);
  EXPECT_EQ(r.copy(r.self, ten, 9).error(), persistence::Error::ProjectionCapacity);
  EXPECT_EQ(r.copy(r.self, long20, 19).error(), persistence::Error::ProjectionCapacity);
  EXPECT_EQ(resource.allocations, 0u);
  auto empty = r.copy(r.self, "", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(resource.allocations, 0u);
  auto copied = r.copy(r.self, long20, 20);
  ASSERT_TRUE(copied);
  EXPECT_EQ(resource.allocations, 1u);
  r.free(r.self, *copied);
  EXPECT_EQ(resource.live, 0u);
  resource.failAt = resource.requests + 1;
  EXPECT_EQ(r.copy(r.self, long20, 20).error(), persistence::Error::OutOfMemory);
}

TEST(RestoreContext, PlainAppendGrowsByHalfPlus128WithinTheLimit) {
  RecordingResource resource;
  persistence::Restore r = persistence::Restore::plain(&resource, history_testing::limits());
  persistence::GrowableText text(&resource);
  text.reserve(100);
  text.resize(100, 'a');
  ASSERT_EQ(text.capacity(), 100u);
  ASSERT_TRUE(r.append(r.self, text, std::string(20, 'b'), 1000));
  EXPECT_EQ(text.capacity(), 308u);  // 120 + 60 + 128
  EXPECT_EQ(text.size(), 120u);
  EXPECT_EQ(text[119], 'b');
  // Within capacity: no growth.
  ASSERT_TRUE(r.append(r.self, text, "cd", 1000));
  EXPECT_EQ(text.capacity(), 308u);
  EXPECT_EQ(r.append(r.self, text, "e", 122).error(), persistence::Error::ProjectionCapacity);
  EXPECT_EQ(r.append(r.self, text, "", 121).error(), persistence::Error::ProjectionCapacity);
  EXPECT_EQ(text.size(), 122u);
  r.freeText(r.self, text);
  EXPECT_EQ(text.capacity(), 0u);
  EXPECT_EQ(resource.live, 0u);
  EXPECT_TRUE(r.reserveBytes(r.self, ~0ull));
}

}  // namespace
