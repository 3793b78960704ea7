// Reading the three records of session_create (the session configuration,
// the host configuration it points to and the callbacks) into one owned
// record, SessionParams. Each step below is one stage of session_create, in
// the order it calls them; each returns its result or the Refusal that
// session_create hands back (status and out_error text). Nothing here keeps a
// pointer into host memory: every text is copied.
//
// The record readers the steps use (permission rules, MCP selection,
// checkpoint budget, model declarations, team membership, prompt profile) are
// declared here as well, since session restore and the configure calls read
// the same records; they report an engine failure, and the step maps it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"
#include "engine/interface/varnell.h"
#include "engine/prompt/prompt_profile.hpp"
#include "engine/run/checkpoint/limits.hpp"

namespace varnell::abi {

template <typename T>
using Decoded = std::expected<T, Refusal>;

// ---- Limits of the session records ------------------------------------

inline constexpr std::uint64_t kMaxRecordString = 1048576;   // 1 MiB per string
inline constexpr std::uint64_t kMaxRecordTexts = 4194304;    // 4 MiB running total
inline constexpr std::uint64_t kMaxRecordListEntries = 1024;
inline constexpr std::size_t kMaxCredentialBytes = 16384;
inline constexpr std::uint64_t kMaxPermissionRules = 1024;
inline constexpr std::uint64_t kMaxPermissionRuleBytes = 65536;
inline constexpr std::uint64_t kMaxPermissionRuleTotal = 1048576;
inline constexpr std::uint64_t kMaxMcpSelectionEntries = 1024;
inline constexpr std::uint64_t kMaxMcpServerNameBytes = 256;
inline constexpr std::uint64_t kMaxModelDeclarations = 256;
inline constexpr std::uint64_t kMaxModelNameBytes = 256;
inline constexpr std::uint64_t kMaxTeamNameBytes = 64;
inline constexpr std::uint64_t kMaxProfileEntries = 64;
inline constexpr std::uint64_t kMaxProfileIdBytes = 74;
inline constexpr std::uint64_t kMaxProfileTextBytes = 65536;
inline constexpr std::uint64_t kMaxProfileTextTotal = 262144;

inline constexpr std::string_view kReadArtifactTool = "ReadArtifact";

// ---- Decoded values ----------------------------------------------------

// Provider kinds as the model request core numbers them (host codes 1, 2, 3).
enum class ProviderKind : std::uint8_t { messagesApi = 0, openAi = 1, gemini = 2 };

enum class ShellPolicy : std::uint8_t { noShell = 1, sandboxed = 2, unsandboxed = 3 };

// The three host rule lists, texts copied, in the record's order.
struct PermissionRuleLists {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
};

// One MCP server the session selects.
struct ServerSelection {
  std::string name;
  std::array<std::uint8_t, 32> bindingDigest{};
  std::array<std::uint8_t, 32> expectedDigest{};  // never set here
  bool hasExpectedDigest = false;
};

// The nine checkpoint budget limits in record order: hard limit, soft limit,
// item cap, model-call cap, model-call reserve, tool-result reserve,
// execution-tool reserve, per-reservation overhead, free tail.
using BudgetWords = std::array<std::uint64_t, 9>;

// The budget of a session whose host gives none.
inline constexpr BudgetWords kDefaultBudgetWords = checkpoint::BudgetConfig{}.words();

// One host model declaration.
struct ModelDeclaration {
  std::string name;
  std::uint32_t maxOutputTokens = 0;
  bool maxOutputTokensPresent = false;
  std::uint32_t contextWindow = 0;
  bool contextWindowPresent = false;
  // Low byte: 1 takes images, 0 does not; high byte: 1 declared.
  std::uint16_t imageInput = 0;
};

// The session's team role; not present when the host gave none.
struct TeamMembership {
  std::string teamName;
  std::string memberName;
  std::string sessionId;
  std::string leaseId;
  bool teammate = false;  // role 2; role 1 is the lead
  bool present = false;
};

// One prompt profile entry, read here for its shape only (the section rules
// are checked by the prompt profile).
using ProfileOp = prompt::ProfileOp;
using ProfileEntry = prompt::ProfileEntry;

// The canonical workspace root and project root (the canonical workspace
// root again when no project root was given).
struct WorkspaceRoots {
  std::string workspaceRoot;
  std::string projectRoot;
};

// What decodeSessionExtras reads, in its order.
struct SessionExtras {
  std::vector<ServerSelection> mcpSelection;
  BudgetWords checkpointBudget = kDefaultBudgetWords;
  std::vector<ProfileEntry> promptProfile;
  std::vector<ModelDeclaration> modelDeclarations;
  TeamMembership teamMembership;
};

// Everything session_create reads from the host's records.
struct SessionParams {
  // decodeSessionHeaders
  ProviderKind provider = ProviderKind::messagesApi;
  std::uint32_t protocol = 0;           // 0, or 1 (OpenAI Responses)
  std::uint8_t permissionMode = 0;      // internal mode: 0, 1, 3, 4 or 5
  ShellPolicy shellPolicy = ShellPolicy::noShell;
  std::uint32_t runJournalMode = 0;     // 0 or 1
  Secret credential;
  std::string model;
  std::string baseUrl;
  std::string workspaceRoot;            // as the host wrote it
  std::string projectRoot;              // as the host wrote it; may be empty
  SessionCallbacksV1 callbacks{};       // copied
  // The bytes counted against the 4 MiB shared by the five strings, the
  // allowed tools, the MCP server names and the model names.
  std::uint64_t textBytes = 0;

  WorkspaceRoots roots;                                 // resolveWorkspaceRoots
  std::optional<PermissionRuleLists> permissionRules;   // decodePermissionRules
  std::vector<std::string> allowedTools;                // copyAllowedTools
  SessionExtras extras;                                 // decodeSessionExtras
};

// ---- The steps of session_create, in call order -------------------------

// The headers: null records, sizes and reserved words, the codes, the five
// strings (limits, pointers, UTF-8, required ones) and the credential rule.
// The callbacks are copied. `outSession` is the caller's out_session.
Decoded<SessionParams> decodeSessionHeaders(const SessionConfigV1* config,
                                            const SessionCallbacksV1* callbacks,
                                            VarnellSessionHandle* const* outSession);

// The callbacks record: size 72, reserved words 0, the event callback set
// and the release callback set whenever the UI request callback is.
bool callbacksRecordValid(const SessionCallbacksV1& callbacks) noexcept;

// The host configuration alone, as session restore reads it after its own
// record checks: the codes, the four texts (api_key and workspace_root
// required; the model comes from the checkpoint) and the credential rule.
// The callbacks are copied.
Decoded<SessionParams> decodeHostHeaders(const SessionHostConfigV1& host, const StringV1* modelText,
                                         const SessionCallbacksV1& callbacks);

// The canonical workspace and project roots; failures mapped by the
// runtime-level table.
Decoded<WorkspaceRoots> resolveWorkspaceRoots(const SessionParams& params);

// A Skill catalog and a Skill policy come together or not at all.
Decoded<void> checkSkillPairing(const SessionHostConfigV1& host);

// The host's permission rules, when given.
Decoded<std::optional<PermissionRuleLists>> decodePermissionRules(const SessionHostConfigV1& host);

// resolveWorkspaceRoots, checkSkillPairing and decodePermissionRules, in order, into `params`.
Decoded<void> decodeRootsAndRules(SessionParams& params, const SessionHostConfigV1& host);

// The allowed tool names, with "ReadArtifact" appended when missing.
// Adds the names to `textBytes`.
Decoded<std::vector<std::string>> copyAllowedTools(const SessionHostConfigV1& host,
                                                   std::uint64_t& textBytes);

// MCP selection, checkpoint budget, prompt profile (shape only),
// model declarations and team membership, in this order. MCP server names
// and model names are added to `textBytes`.
Decoded<SessionExtras> decodeSessionExtras(const SessionConfigV1& config, std::uint64_t& textBytes);
// The same from the host configuration and a prompt profile record (null:
// none).
Decoded<SessionExtras> decodeHostExtras(const SessionHostConfigV1& host, const PromptProfileV1* promptProfile,
                                        std::uint64_t& textBytes);

// Where the sandbox program is looked for, in this order.
inline constexpr std::array<std::string_view, 2> kSandboxProgramPaths{"/usr/bin/bwrap",
                                                                      "/usr/local/bin/bwrap"};

// With shell policy 2 the sandbox must run a canary; other policies
// pass at once. `programPaths` is where the sandbox program is looked for.
Decoded<void> sandboxProbe(ShellPolicy policy,
                           std::span<const std::string_view> programPaths = kSandboxProgramPaths);

// ---- Record readers ---------------------------------------------------

// The credential rule: 1 to 16384 bytes, each 33 to 126. CredentialTooLong,
// InvalidCredentialByte (an empty credential is refused earlier).
std::expected<void, Error> validateCredential(std::string_view credential) noexcept;

// WorkspaceRoots.resolve: each root must be an absolute path of at most 1023
// bytes naming an existing directory; it is canonicalised with realpath. An
// empty project root takes the canonical workspace root. InvalidWorkspace.
std::expected<WorkspaceRoots, Error> resolveRoots(std::string_view workspaceRoot,
                                                  std::string_view projectRoot);

// The 88-byte rules record: InvalidArgument, ResourceLimit, InvalidRule,
// InvalidUtf8.
std::expected<PermissionRuleLists, Error> decodePermissionRules(const PermissionRulesV1& record);

// A list of host strings: at most 1024, each at most 1 MiB, the running total
// at most `limit`. ResourceLimit, InvalidArgument, InvalidUtf8.
std::expected<std::vector<std::string>, Error> copyStringList(const StringV1* items,
                                                              std::uint64_t count,
                                                              std::uint64_t& total,
                                                              std::uint64_t limit);

// The list unchanged when it names "ReadArtifact", else with it appended.
std::vector<std::string> withReadArtifact(std::vector<std::string> tools);

// The MCP selection (null: none). InvalidArgument, ResourceLimit,
// InvalidUtf8; names count toward `total`.
std::expected<std::vector<ServerSelection>, Error> decodeMcpSelection(const McpSelectionV1* record,
                                                                      std::uint64_t& total);

// The checkpoint budget limits (null: the defaults). InvalidArgument for a
// bad record, InvalidProfile for limits the durable budget refuses.
std::expected<BudgetWords, Error> readCheckpointBudgetConfig(const CheckpointBudgetV1* record);

// The host's model declarations. InvalidModelCapabilities, ResourceLimit,
// InvalidArgument, InvalidUtf8, DuplicateModelCapability; names count toward
// `total`.
std::expected<std::vector<ModelDeclaration>, Error> readModelDeclarations(
    const SessionHostConfigV1& host, std::uint64_t& total);

// The team membership (null: not present). InvalidTeamConfig. A team name
// holds only A-Z, a-z, 0-9, "_" and "-", so it can never leave the teams
// folder; a lead may leave it empty.
std::expected<TeamMembership, Error> readTeamMembershipConfig(const TeamMembershipV1* record);

// The prompt profile's shape (null: empty): sizes, reserved words, counts,
// pointers and UTF-8. InvalidPromptProfile, ResourceLimit, InvalidArgument,
// InvalidUtf8.
std::expected<std::vector<ProfileEntry>, Error> readPromptProfileConfig(
    const PromptProfileV1* record);

// The sandbox probe: the first of `programPaths` that exists must be an
// executable file (MissingExecutable, NotExecutable) and must run
// "/usr/bin/true" inside a fresh sandbox with exit code 0 (CanaryFailed);
// OutOfMemory when the child cannot be prepared.
std::expected<void, Error> probeSandbox(std::span<const std::string_view> programPaths);

}  // namespace varnell::abi
