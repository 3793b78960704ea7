#include "engine/files/snapshots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varnell::files::snapshots {
namespace {

TEST(EditSnapshots, SixteenKeysEvictingTheLeastRecentlyPut) {
  EditSnapshots store;
  for (int i = 0; i < 17; ++i) store.put("k" + std::to_string(i), "b", "a" + std::to_string(i));
  EXPECT_EQ(store.size(), 16u);
  EXPECT_FALSE(store.lookup("k0").has_value());
  EXPECT_EQ(store.lookup("k16")->after, "a16");

  // A put renews its key: k1 is put again, so the next new key evicts k2.
  store.put("k1", "before", "after");
  EXPECT_EQ(store.size(), 16u);
  store.put("k17", "b", "a");
  EXPECT_TRUE(store.lookup("k1").has_value());
  EXPECT_EQ(store.lookup("k1")->before, "before");
  EXPECT_FALSE(store.lookup("k2").has_value());
}

TEST(EditSnapshots, KeepsNothingForAnEmptyKeyOrAnOversizedText) {
  EditSnapshots store;
  const std::string largest(EditSnapshots::kMaxTextBytes, 'x');
  const std::string over(EditSnapshots::kMaxTextBytes + 1, 'x');
  store.put("", "b", "a");
  store.put("over-before", over, "a");
  store.put("over-after", "b", over);
  EXPECT_EQ(store.size(), 0u);
  store.put("largest", largest, largest);
  ASSERT_TRUE(store.lookup("largest").has_value());
  EXPECT_EQ(store.lookup("largest")->before.size(), EditSnapshots::kMaxTextBytes);
  EXPECT_EQ(store.lookup("largest")->sequence, 0u);
}

TEST(EditSnapshots, ParallelPutsKeepTheBound) {
  EditSnapshots store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) store.put("t" + std::to_string(t) + "-" + std::to_string(i), "b", "a");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store.size(), 16u);
}

}  // namespace
}  // namespace varnell::files::snapshots
