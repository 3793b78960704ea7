#include "engine/tools/tool_thread.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "engine/base/panic.hpp"

namespace varnell::tools::exec {
namespace {

struct StartBlock {
  std::function<void()> work;
};

void* threadMain(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  // An alternate signal stack of its own, so a stack overflow in a handler
  // can still be reported.
  void* altStack = std::malloc(kToolSignalStack);
  if (altStack == nullptr) panic("tool thread: no memory for the signal stack");
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = kToolSignalStack;
  if (::sigaltstack(&stack, nullptr) != 0) panic("tool thread: sigaltstack failed");
  block->work();
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  ::sigaltstack(&disable, nullptr);
  std::free(altStack);
  return nullptr;
}

}  // namespace

bool ToolThread::start(std::function<void()> work) {
  auto* block = new (std::nothrow) StartBlock{std::move(work)};
  if (block == nullptr) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete block;
    return false;
  }
  if (::pthread_attr_setstacksize(&attributes, kToolThreadStack) != 0 ||
      ::pthread_attr_setguardsize(&attributes, kToolThreadGuard) != 0) {
    panic("tool thread: stack attributes refused");
  }
  const int created = ::pthread_create(&handle_, &attributes, &threadMain, block);
  ::pthread_attr_destroy(&attributes);
  if (created == EPERM || created == EINVAL) panic("tool thread: creation refused");
  if (created != 0) {
    delete block;
    return false;
  }
  joinable_ = true;
  return true;
}

void ToolThread::join() noexcept {
  if (!joinable_) return;
  ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

}  // namespace varnell::tools::exec
