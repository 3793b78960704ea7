// The port error set: the closed set of errors every engine port operation
// can return, each with the u16 code that carries it across the link. Codes
// 1 to 75 and 1000 (OutOfMemory); 0 means success in a reply status and "no
// error" in the error fields of records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace harrowby::link::error_code {

#define HARROWBY_PORT_ERRORS(X)            \
  X(InvalidLimits, 1)                      \
  X(InvalidWorkspace, 2)                   \
  X(WorkspaceNotTrusted, 3)                \
  X(InvalidCatalogQuery, 4)                \
  X(InvalidCatalogDescriptor, 5)           \
  X(DuplicateCatalogIdentity, 6)           \
  X(SkillCatalogInvalid, 7)                \
  X(SkillCatalogIncomplete, 8)             \
  X(CatalogResourceLimit, 9)               \
  X(CatalogReleaseFailed, 10)              \
  X(CatalogLeasesOutstanding, 11)          \
  X(CatalogBindingMismatch, 12)            \
  X(InvalidSkillPolicy, 13)                \
  X(CatalogRefreshFailed, 14)              \
  X(McpRefreshFailed, 15)                  \
  X(McpRefreshRejected, 16)                \
  X(InvalidMcpCatalogDescriptor, 17)       \
  X(McpCatalogResourceLimit, 18)           \
  X(McpCatalogGenerationMismatch, 19)      \
  X(McpCatalogBindingMismatch, 20)         \
  X(InvalidMcpSelection, 21)               \
  X(StaleMcpSelection, 22)                 \
  X(McpRestoreSourceChanged, 23)           \
  X(McpRefreshInProgress, 24)              \
  X(McpConfigurationApplyFailed, 25)       \
  X(McpConfigurationApplyUncertain, 26)    \
  X(McpConfigurationApplyLimit, 27)        \
  X(McpNotRefreshed, 28)                   \
  X(McpCheckpointBudgetRequired, 29)       \
  X(McpSelectionUpdateFailed, 30)          \
  X(McpRuntimeIdentityExhausted, 31)       \
  X(RuntimeShuttingDown, 32)               \
  X(SessionCapacity, 33)                   \
  X(UnknownSession, 34)                    \
  X(SessionNotClosed, 35)                  \
  X(CoreCallFailed, 36)                    \
  X(PermissionModeUpdateFailed, 37)        \
  X(PermissionModeBudgetRequired, 38)      \
  X(QueueFull, 39)                         \
  X(SessionNotIdle, 40)                    \
  X(SessionPoisoned, 41)                   \
  X(SessionClosing, 42)                    \
  X(InvalidRunInput, 43)                   \
  X(InvalidCredential, 44)                 \
  X(CredentialUpdateFailed, 45)            \
  X(CredentialUpdateResourceLimit, 46)     \
  X(CredentialUpdateContract, 47)          \
  X(RunInputTooLarge, 48)                  \
  X(RunInputBudgetExceeded, 49)            \
  X(RunIdExhausted, 50)                    \
  X(RunGenerationExhausted, 51)            \
  X(CompactIdExhausted, 52)                \
  X(SessionIdExhausted, 53)                \
  X(NoSuchRun, 54)                         \
  X(NoSuchCompact, 55)                     \
  X(NoPendingUiRequest, 56)                \
  X(StaleUiResponse, 57)                   \
  X(InvalidUiResponse, 58)                 \
  X(StateNotReached, 59)                   \
  X(SessionDestroyFailed, 60)              \
  X(RuntimeDestroyFailed, 61)              \
  X(RestoreInvalid, 62)                    \
  X(RestoreBusy, 63)                       \
  X(RestoreFailed, 64)                     \
  X(RestoreCancelled, 65)                  \
  X(RestoreIoFailed, 66)                   \
  X(RestoreContractFailed, 67)             \
  X(CheckpointCorrupt, 68)                 \
  X(CheckpointUnsupported, 69)             \
  X(CheckpointIncompatible, 70)            \
  X(LogicalSessionConflict, 71)            \
  X(RewindFailed, 72)                      \
  X(DependencyUnreachable, 73)             \
  X(InvalidInstructions, 74)               \
  X(InstructionsUpdateFailed, 75)          \
  X(OutOfMemory, 1000)

// Each enumerator's value is its wire code.
enum class PortError : std::uint16_t {
#define HARROWBY_PORT_ERROR_ENUM(name, code) name = code,
  HARROWBY_PORT_ERRORS(HARROWBY_PORT_ERROR_ENUM)
#undef HARROWBY_PORT_ERROR_ENUM
};

// The error's name ("InvalidLimits").
std::string_view name(PortError error) noexcept;

// The wire code; a value outside the set is a broken invariant.
std::uint16_t encode(PortError error) noexcept;

// The error of a reply status, or nothing for a code outside the table.
std::optional<PortError> decode(std::uint16_t code) noexcept;

// The error of an error field inside a record: codes 1 to 75 only (1000
// and everything else give nothing).
std::optional<PortError> decodeContract(std::uint16_t code) noexcept;

}  // namespace harrowby::link::error_code
