#include "engine/base/thread.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace varnell::thread {
namespace {

struct StartBlock {
  std::function<void()> body;
  void* signalStack = nullptr;
  ~StartBlock() { std::free(signalStack); }
};

void* threadMain(void* argument) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
  stack_t ours{};
  ours.ss_sp = block->signalStack;
  ours.ss_size = kSignalStackBytes;
  stack_t previous{};
  const bool installed = ::sigaltstack(&ours, &previous) == 0;
  block->body();
  if (installed) ::sigaltstack(&previous, nullptr);
  return nullptr;
}

std::expected<pthread_t, Error> create(std::size_t stackBytes, std::function<void()> body,
                                       bool detached) {
  auto* block = new (std::nothrow) StartBlock{std::move(body)};
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  block->signalStack = std::malloc(kSignalStackBytes);
  if (block->signalStack == nullptr) {
    delete block;
    return std::unexpected(Error::OutOfMemory);
  }
  const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (stackBytes < minimum) stackBytes = minimum;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete block;
    return std::unexpected(Error::SpawnFailed);
  }
  pthread_t handle{};
  const bool started =
      ::pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
      ::pthread_attr_setguardsize(&attributes, kGuardBytes) == 0 &&
      (!detached || ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) &&
      ::pthread_create(&handle, &attributes, &threadMain, block) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) {
    delete block;
    return std::unexpected(Error::SpawnFailed);
  }
  return handle;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

void Thread::join() noexcept {
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

std::expected<Thread, Error> start(std::size_t stackBytes, std::function<void()> body) {
  auto handle = create(stackBytes, std::move(body), false);
  if (!handle) return std::unexpected(handle.error());
  Thread thread;
  thread.handle_ = *handle;
  thread.joinable_ = true;
  return thread;
}

std::expected<void, Error> startDetached(std::size_t stackBytes, std::function<void()> body) {
  auto handle = create(stackBytes, std::move(body), true);
  if (!handle) return std::unexpected(handle.error());
  return {};
}

std::uint64_t currentId() noexcept {
  thread_local const std::uint64_t id = static_cast<std::uint64_t>(::gettid());
  return id;
}

}  // namespace varnell::thread
