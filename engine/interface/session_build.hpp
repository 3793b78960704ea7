// The construction rules of an engine session that are not the reading of
// the host's records: the session's tool selection, the model declarations
// checked again, the session id (unique among the runtime's open sessions),
// the session state directory and the session's agent-team membership.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/interface/session_config.hpp"

namespace varnell::runtime {
class Runtime;
class ToolCatalogue;
}  // namespace varnell::runtime

namespace varnell::team {
struct SessionTeamContext;
}

namespace varnell::authority {

inline constexpr std::size_t kSessionIdBytes = 24;
inline constexpr int kSessionIdAttempts = 8;

// 24 lower-case hexadecimal characters: 16 of wall-clock milliseconds, 8 of
// a monotonic count mixed with a process-wide counter.
std::string generateSessionId();

using SessionIdGenerator = std::function<std::string()>;

// Registers the session's id with the runtime. A given id (a restore) must
// not be open already (SessionAlreadyOpen); otherwise up to eight generated
// ids are tried and eight that are all open give SessionIdGeneratorBroken.
std::expected<std::string, Error> reserveSessionId(runtime::Runtime& runtime,
                                                   std::optional<std::string_view> given,
                                                   const SessionIdGenerator& generator);

// The root, "/varnell/sessions/" and the id.
std::string sessionStateDir(std::string_view root, std::string_view id);

// The session state root: the first configured default, $XDG_STATE_HOME
// (absolute), else $HOME/.local/state; empty when neither is set.
std::string defaultStateRoot();

// The requested tools against the runtime and the shell policy, in order: a
// name twice is DuplicateToolName, a name the runtime does not offer
// ToolNotInRuntime, a shell tool (Bash, BashOutput, KillShell, Monitor)
// without a shell ShellToolDisabled.
std::expected<void, Error> checkToolSelection(std::span<const std::string> names,
                                              const runtime::ToolCatalogue* catalogue,
                                              abi::ShellPolicy shellPolicy);

// The model declarations checked again before the provider is made: an
// empty name is EmptyModel, an entry that declares no limit above 0 and no
// image input EmptyDeclaration, a name equal to an earlier one ignoring
// ASCII case DuplicateModel.
std::expected<void, Error> checkModelDeclarations(std::span<const abi::ModelDeclaration> models);

// The session's MCP selection against the runtime's MCP catalog. The runtime
// keeps no MCP catalog yet (its manager holds only the connector
// definitions), so a selection naming any server is InvalidMcpBinding, the
// failure every run of the session would meet; an empty selection passes.
std::expected<void, Error> checkMcpSelection(std::span<const abi::ServerSelection> selection);

// A teammate's member name as the team files carry it: at most its first 64
// bytes, every byte but A-Z, a-z, 0-9, "_" and "-" replaced by "-".
std::string sanitizeMemberName(std::string_view name);

// Sets the session's agent-team role up (nothing without a membership):
// the lead writes nothing; a teammate is registered in the team's
// config.json and gets its inbox file ("[]" when missing).
// TeamStateRootRequired without a state root; InvalidTeamConfig for an empty
// team or member name, ids that are not 24 lower-case hexadecimal characters
// or a member name that sanitises to "team-lead"; the team files' errors
// unchanged.
std::expected<std::unique_ptr<team::SessionTeamContext>, Error> setUpTeamRole(
    const abi::TeamMembership& membership, std::string_view stateRoot);

}  // namespace varnell::authority
