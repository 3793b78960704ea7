// Making an engine session and its handle from decoded host parameters,
// shared by session create and session restore, and taking one apart again
// before the host ever saw it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/interface/abi.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/permissions/rules.hpp"

namespace varnell::runtime {
class Runtime;
}

namespace varnell::abi::ops {

// The statuses of the failures of making a session.
std::uint32_t statusFromBuildError(Error error) noexcept;

// The session's permission policy: its mode, the host's rules, the working
// directory (the canonical project root) and the canonical workspace root,
// the shell policy and the allowed tools. Borrows from `params`.
permissions::rules::PolicyInput policyInputOf(const SessionParams& params);

// Keeps a new session attached to its runtime (and the runtime's tool
// catalogue) until it is handed over.
struct Attachment {
  runtime::Runtime* runtime = nullptr;
  bool catalogueHeld = false;
  Attachment() = default;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();
  // RuntimeUnavailable while the runtime closes; the catalogue's failures.
  std::expected<void, Error> attach(runtime::Runtime& rt);
  void handOver() noexcept { runtime = nullptr; }
};

// Puts restored state into a handle before its first checkpoint size is
// measured.
using RestoreFill = std::function<void(SessionHandle&)>;

// Checks the tool selection and model declarations (and, for a new
// session, its MCP selection), then makes the engine session (jobs, prompt
// profile, credential, provider, team role, callbacks, budget) and its
// handle under the given id (SessionAlreadyOpen when it is open already) or
// a new one. The session's checkpoint must fit its budget. On failure
// nothing of the session remains.
std::expected<std::unique_ptr<SessionHandle>, Error> makeSession(runtime::Runtime& runtime, SessionParams params,
                                                                 std::optional<std::string_view> givenId,
                                                                 const RestoreFill& restore);

// Takes apart a session no run ever touched, or one being destroyed: the
// handle and session go, then its teammates, then its id.
void discardSession(std::unique_ptr<SessionHandle> handle);

std::uint32_t sessionRestore(VarnellRuntime* runtime, const SessionRestoreConfigV1* config,
                             const SessionCallbacksV1* callbacks, VarnellSessionHandle** out_session,
                             BytesV1* out_report, BytesV1* out_error);

}  // namespace varnell::abi::ops
