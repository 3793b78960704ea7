#include "engine/base/thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "engine/base/panic.hpp"

namespace varnell::thread {
namespace {

TEST(Thread, StackGuardAndAlternateSignalStack) {
  std::size_t stackSize = 0;
  std::size_t guardSize = 0;
  stack_t alternate{};
  std::uint64_t id = 0;
  auto started = start(1 << 20, [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &stackSize);
    ::pthread_attr_getguardsize(&attributes, &guardSize);
    ::pthread_attr_destroy(&attributes);
    ::sigaltstack(nullptr, &alternate);
    id = currentId();
  });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_GE(stackSize, std::size_t{1} << 20);
  EXPECT_EQ(guardSize, kGuardBytes);
  EXPECT_EQ(alternate.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(alternate.ss_size, kSignalStackBytes);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, currentId());
  EXPECT_EQ(currentId(), static_cast<std::uint64_t>(::gettid()));
}

TEST(Thread, DetachedThreadsRunAndJoinableOnesJoinWhenDestroyed) {
  std::promise<int> result;
  ASSERT_TRUE(startDetached(0, [&] { result.set_value(7); }));  // raised to the minimum stack
  EXPECT_EQ(result.get_future().get(), 7);
  std::atomic<bool> ran{false};
  {
    auto started = start(1 << 16, [&] { ran = true; });
    ASSERT_TRUE(started);
  }
  EXPECT_TRUE(ran.load());
}

void printingHook(std::string_view message, std::uintptr_t returnAddress) noexcept {
  std::string text = "hook: " + std::string(message) + (returnAddress != 0 ? " at known address\n" : "\n");
  (void)::write(STDERR_FILENO, text.data(), text.size());
}

void panickingHook(std::string_view message, std::uintptr_t) noexcept {
  std::string text = "hook: " + std::string(message) + "\n";
  (void)::write(STDERR_FILENO, text.data(), text.size());
  panic("inner");
}

TEST(PanicHook, EveryPanicPassesTheHookThenTheDefaultPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setPanicHook(&printingHook);
        panic("outer");
      },
      "hook: outer at known address\n(.|\n)*varnell panic: outer");
  // A panic inside the hook goes straight to the default panic.
  EXPECT_DEATH(
      {
        setPanicHook(&panickingHook);
        panic("outer");
      },
      "hook: outer\n(.|\n)*varnell panic: inner");
}

}  // namespace
}  // namespace varnell::thread
