#include "engine/teams/in_process_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace varnell::team {
namespace {

// A teammate whose thread runs until its stop flag is set and whose model
// request can be cancelled.
struct Teammate {
  std::unique_ptr<TeammateSlot> slot = std::make_unique<TeammateSlot>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancelledWithStop = std::make_shared<std::atomic<bool>>(false);

  Teammate() {
    auto* stop = &slot->stop;
    slot->thread = std::thread([stop, ended = ended] {
      while (stop->load() == 0) std::this_thread::yield();
      ended->store(true);
    });
    slot->cancelRequest = [flag = cancelledWithStop](std::atomic<std::uint8_t>& stopFlag) {
      flag->store(stopFlag.load() == 1);
    };
  }
};

TEST(InProcessHost, ShutdownCancelsStopsAndJoinsEveryTeammate) {
  InProcessHost host;
  Teammate first;
  Teammate second;
  TeammateSlot* firstSlot = first.slot.get();
  ASSERT_TRUE(host.beginSpawn());
  host.finishSpawn(std::move(first.slot));
  ASSERT_TRUE(host.beginSpawn());
  host.finishSpawn(std::move(second.slot));
  ASSERT_TRUE(host.beginSpawn());
  host.finishSpawn(nullptr);  // a spawn that failed
  EXPECT_EQ(host.slotCount(), 2u);
  EXPECT_EQ(firstSlot->cancel.load(), 0);

  host.shutdown();

  EXPECT_TRUE(first.ended->load());
  EXPECT_TRUE(second.ended->load());
  EXPECT_TRUE(first.cancelledWithStop->load());
  EXPECT_TRUE(second.cancelledWithStop->load());
  EXPECT_EQ(host.slotCount(), 0u);
  EXPECT_TRUE(host.closing());
  EXPECT_EQ(host.beginSpawn().error(), Error::RegistryClosed);
  host.shutdown();  // nothing left to stop
}

TEST(InProcessHost, ShutdownWaitsForASpawnInFlightAndStopsWhatItPublishes) {
  InProcessHost host;
  ASSERT_TRUE(host.beginSpawn());
  std::thread closer([&host] { host.shutdown(); });
  while (!host.closing()) std::this_thread::yield();

  Teammate late;
  host.finishSpawn(std::move(late.slot));
  closer.join();

  EXPECT_TRUE(late.ended->load());
  EXPECT_EQ(host.slotCount(), 0u);
}

TEST(InProcessHost, DestroyingAHostStopsItsTeammates) {
  Teammate teammate;
  {
    InProcessHost host;
    ASSERT_TRUE(host.beginSpawn());
    host.finishSpawn(std::move(teammate.slot));
  }
  EXPECT_TRUE(teammate.ended->load());
}

}  // namespace
}  // namespace varnell::team
