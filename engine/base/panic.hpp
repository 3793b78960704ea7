// Broken invariants stop the process here. A program may set a hook that
// every panic passes first (it records the fault and the panic text); then,
// or without a hook, the default panic writes the message and a stack trace
// to standard error and aborts.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnell {

// Receives the message and the address the panic was called from (0 when
// unknown). It is not expected to return; when it does, the default panic
// follows.
using PanicHook = void (*)(std::string_view message, std::uintptr_t returnAddress) noexcept;

// Sets the hook (nullptr removes it).
void setPanicHook(PanicHook hook) noexcept;

[[noreturn]] void panic(std::string_view message) noexcept;

// The message and a stack trace on standard error, then abort; no hook.
[[noreturn]] void defaultPanic(std::string_view message) noexcept;

}  // namespace varnell
