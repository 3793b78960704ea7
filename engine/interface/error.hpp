// The engine-wide set of named failures. Every engine module reports its
// failures as one of these values; the function interface maps them to status
// codes and puts the name into composed messages. New failures are added to
// the list below, which gives both the enumerator and its name.
#pragma once

#include <cstdint>
#include <string_view>

#define VARNELL_ERRORS(X) \
  X(OutOfMemory) \
  X(ResourceLimit) \
  X(InvalidArgument) \
  X(InvalidUtf8) \
  X(CoreError) \
  X(RuntimeUnavailable) \
  X(RuntimeBusy) \
  X(SessionBusy) \
  X(InvalidSessionState) \
  X(InvalidWorkspace) \
  X(WrongRuntime) \
  X(WrongWorkspace) \
  X(InvalidSource) \
  X(UnsupportedFilesystem) \
  X(SkillCatalogNotBound) \
  X(InvalidModel) \
  X(InvalidRule) \
  X(PermissionModeDisabled) \
  X(InvalidPromptProfile) \
  X(InvalidSkillId) \
  X(DuplicateSkillId) \
  X(ForeignSkillId) \
  X(CheckpointBudgetRequired) \
  X(NotImplemented) \
  X(PathTooLong) \
  X(BadPath) \
  X(MkdirFailed) \
  X(OpenFailed) \
  X(LockBusy) \
  X(NoParentDir) \
  X(RenameFailed) \
  X(StatFailed) \
  X(WriteFailed) \
  X(SpawnFailed) \
  X(PipeFailed) \
  X(ReadError) \
  X(FileTooLarge) \
  X(ChildChdirFailed) \
  X(ChildExecFailed) \
  X(SpawnError) \
  X(Timeout) \
  X(Aborted) \
  X(RandomUnavailable) \
  X(UnsupportedBuiltinTool) \
  X(PreviewFeatureDisabled) \
  X(DuplicateToolName) \
  X(UnknownBuiltinTool) \
  X(ToolDependencyUnavailable) \
  X(InvalidHostTool) \
  X(InvalidArguments) \
  X(InvalidIdentity) \
  X(InvalidSchema) \
  X(InvalidConnector) \
  X(InvalidConnectorResponse) \
  X(HostConnectorFatal) \
  X(HostNotifyFailed) \
  X(Overflow) \
  X(InvalidConfig) \
  X(ArtifactTooLarge) \
  X(ArtifactSinkFailed) \
  X(ArtifactSinkClosed) \
  X(StaleRun) \
  X(InputTooLate) \
  X(InvalidInput) \
  X(DuplicateInputId) \
  X(InputLimitExceeded) \
  X(BudgetRequired) \
  X(InputClosed) \
  X(InputNotAccepted) \
  X(AbortTooLate) \
  X(CallbackFailed) \
  X(InternalError) \
  X(AdmittedCleanupFailed) \
  X(StaleCompact) \
  X(InvalidOperationId) \
  X(PositionOutOfRange) \
  X(NotUserMessage) \
  X(PositionCompacted) \
  X(ConcurrentMutation) \
  X(ImageInputUnsupported) \
  X(BudgetExhausted) \
  X(CapacityDeferred) \
  X(DurableCapacityExceeded) \
  X(CheckpointBudgetExhausted) \
  X(InvalidProfile) \
  X(InvalidContextBlocks) \
  X(InvalidTimeContext) \
  X(ConflictingTimeContext) \
  X(EmptyMultimodalInput) \
  X(InvalidMultimodalInput) \
  X(InvalidRunInputPart) \
  X(EmptyTextPart) \
  X(UnsupportedImageMediaType) \
  X(InvalidImageBase64) \
  X(UnknownRunInputPartKind) \
  X(NoGoal) \
  X(GoalNotActive) \
  X(Corrupt) \
  X(CredentialTooLong) \
  X(InvalidCredentialByte) \
  X(MissingExecutable) \
  X(NotExecutable) \
  X(CanaryFailed) \
  X(InvalidModelCapabilities) \
  X(DuplicateModelCapability) \
  X(InvalidTeamConfig) \
  X(InvalidPolicy) \
  X(EmptyCredential) \
  X(InvalidBudget) \
  X(InvalidWorkspaceRoot) \
  X(InvalidWorkspaceHome) \
  X(ToolNotInRuntime) \
  X(ShellToolDisabled) \
  X(NotRefreshed) \
  X(InvalidMcpBinding) \
  X(InvalidSelection) \
  X(StreamTooLong) \
  X(ReadFailed) \
  X(TokenExpired) \
  X(CredentialRejected) \
  X(Unauthorized) \
  X(RateLimited) \
  X(ServerError) \
  X(BadGateway) \
  X(ServiceUnavailable) \
  X(ContextWindowExceeded) \
  X(HttpError) \
  X(SystemResources) \
  X(Unexpected) \
  X(ConnectionResetByPeer) \
  X(EndOfStream) \
  X(BrokenPipe) \
  X(ConnectionRefused) \
  X(NetworkUnreachable) \
  X(TlsInitializationFailed) \
  X(HttpConnectionClosing) \
  X(TransientNetwork) \
  X(StreamStalled) \
  X(ConnectionTimedOut) \
  X(ConnectFailed) \
  X(TemporaryNameServerFailure) \
  X(UnexpectedReadFailure) \
  X(UnexpectedWriteFailure) \
  X(InvalidCredential) \
  X(InvalidUrl) \
  X(HostUnreachable) \
  X(UnknownHostName) \
  X(NameServerFailure) \
  X(HttpHeadersInvalid) \
  X(HttpHeadersOversize) \
  X(HttpChunkInvalid) \
  X(InvalidHeader) \
  X(TlsCertificateInvalid) \
  X(RequestFailed) \
  X(SignedAdapterRequired) \
  X(EmptyCredentialMaterial) \
  X(InvalidManagerEndpoint) \
  X(InvalidManagerCertificate) \
  X(StreamIncomplete) \
  X(ApiError) \
  X(RegistryClosed) \
  X(SeekFailed)

namespace varnell {

enum class Error : std::uint16_t {
  None = 0,  // not a failure; only a placeholder in fixed records
#define VARNELL_ERROR_ENUMERATOR(name) name,
  VARNELL_ERRORS(VARNELL_ERROR_ENUMERATOR)
#undef VARNELL_ERROR_ENUMERATOR
};

// The identifier of a failure as it appears in composed messages
// ("OutOfMemory", "SessionBusy", ...).
std::string_view errorName(Error error) noexcept;

}  // namespace varnell
