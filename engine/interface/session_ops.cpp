// session_create and session_destroy.
#include <algorithm>
#include <array>
#include <memory>

#include "engine/interface/abi.hpp"
#include "engine/interface/checkpoint_ops.hpp"
#include "engine/interface/operations.hpp"
#include "engine/interface/profile_ops.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_build.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/interface/session_establish.hpp"
#include "engine/interface/tool_catalogue.hpp"
#include "engine/permissions/rules.hpp"
#include "engine/providers/provider.hpp"
#include "engine/providers/provider_factory.hpp"
#include "engine/teams/team_context.hpp"
#include "engine/shell/jobs.hpp"
#include "engine/teams/teardown.hpp"

namespace varnell::abi::ops {
namespace {

// The session's provider: its kind, the session's credential cell as the
// renewable source, model, base URL, the Responses API for OpenAI protocol
// 1, and the host's model declarations (those that declare a token limit
// also form the provider catalog).
provider::ProviderConfig providerConfig(const SessionParams& params,
                                        std::shared_ptr<model_http::SharedCredential> credential) {
  provider::ProviderConfig config;
  config.kind = static_cast<std::uint8_t>(params.provider);
  config.credential = provider::Credential::renewable(std::move(credential));
  config.model = params.model;
  config.baseUrl = params.baseUrl;
  config.useResponsesApi = params.provider == ProviderKind::openAi && params.protocol == 1;
  provider::ModelOptions options;
  for (const ModelDeclaration& declared : params.extras.modelDeclarations) {
    std::optional<bool> image;
    if ((declared.imageInput >> 8) != 0) image = (declared.imageInput & 0xff) != 0;
    config.settings.declarations.push_back({declared.name, image});
    if (!declared.maxOutputTokensPresent && !declared.contextWindowPresent) continue;
    model_catalog::CatalogEntry entry;
    entry.model = declared.name;
    if (declared.maxOutputTokensPresent) entry.maxOutputTokens = declared.maxOutputTokens;
    if (declared.contextWindowPresent) entry.contextWindow = declared.contextWindow;
    entry.imageInput = image;
    options.catalog.push_back(std::move(entry));
  }
  if (!options.catalog.empty()) config.settings.modelOptions = std::move(options);
  return config;
}

// Keeps a reserved session id registered only while the session is made.
struct SessionIdHold {
  runtime::Runtime* runtime = nullptr;
  std::string id;
  SessionIdHold(runtime::Runtime* rt, std::string reserved) : runtime(rt), id(std::move(reserved)) {}
  SessionIdHold(const SessionIdHold&) = delete;
  SessionIdHold& operator=(const SessionIdHold&) = delete;
  ~SessionIdHold() {
    if (runtime != nullptr) runtime->unregisterSessionId(id);
  }
  void handOver() noexcept { runtime = nullptr; }
};

}  // namespace

// Failures of building the session and their statuses.
std::uint32_t statusFromBuildError(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit:
    case Error::CredentialTooLong: return 10;
    case Error::RuntimeUnavailable: return 6;
    case Error::NotRefreshed: return 24;
    case Error::InvalidMcpBinding:
    case Error::InvalidSelection: return 25;
    case Error::InvalidPolicy:
    case Error::InvalidIdentity:
    case Error::DuplicateToolName:
    case Error::EmptyCredential:
    case Error::InvalidCredentialByte:
    case Error::InvalidBudget:
    case Error::InvalidProfile:
    case Error::InvalidWorkspaceRoot:
    case Error::InvalidWorkspaceHome:
    case Error::ToolNotInRuntime:
    case Error::ShellToolDisabled:
    case Error::EmptyModel:
    case Error::EmptyDeclaration:
    case Error::DuplicateModel:
    case Error::InvalidTeamConfig:
    case Error::TeamStateRootRequired: return 1;
    case Error::SessionAlreadyOpen: return 3;
    default: return 7;
  }
}

permissions::rules::PolicyInput policyInputOf(const SessionParams& params) {
  permissions::rules::PolicyInput input;
  input.mode = params.permissionMode;
  if (params.permissionRules) {
    input.rules = permissions::rules::RuleLists{params.permissionRules->allow, params.permissionRules->ask,
                                                params.permissionRules->deny};
  }
  input.workingDirectory = params.roots.projectRoot;
  input.homeDirectory = params.roots.workspaceRoot;
  input.shellPolicy = static_cast<std::uint8_t>(static_cast<std::uint8_t>(params.shellPolicy) - 1);
  input.toolNames = params.allowedTools;
  return input;
}

Attachment::~Attachment() {
  if (runtime == nullptr) return;
  if (catalogueHeld) runtime->catalogue()->release();
  runtime->detachSession();
}

std::expected<void, Error> Attachment::attach(runtime::Runtime& rt) {
  if (auto attached = rt.attachSession(); !attached) return attached;
  runtime = &rt;
  if (rt.catalogue() != nullptr) {
    if (auto held = rt.catalogue()->retain(); !held) return std::unexpected(held.error());
    catalogueHeld = true;
  }
  return {};
}

std::expected<std::unique_ptr<SessionHandle>, Error> makeSession(runtime::Runtime& runtime, SessionParams params,
                                                                 std::optional<std::string_view> givenId,
                                                                 const RestoreFill& restore) {
  runtime::Runtime* rt = &runtime;
  if (auto tools = authority::checkToolSelection(params.allowedTools, rt->catalogue(), params.shellPolicy); !tools) {
    return std::unexpected(tools.error());
  }
  if (auto models = authority::checkModelDeclarations(params.extras.modelDeclarations); !models) {
    return std::unexpected(models.error());
  }
  // A created session's selection must resolve now; a restored one is
  // rebuilt from its checkpoint against the catalog of now.
  if (!givenId) {
    if (auto selection = authority::checkMcpSelection(params.extras.mcpSelection); !selection) {
      return std::unexpected(selection.error());
    }
  }
  auto fingerprint = permissions::rules::policyFingerprint(policyInputOf(params));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto engineSession = std::make_unique<session::Session>();
  // The session's background jobs come with its tool set.
  auto jobs = shell::jobs::JobManager::create();
  if (!jobs) return std::unexpected(jobs.error());
  engineSession->setJobManager(std::move(*jobs));
  installCreationProfile(*engineSession, params.extras.promptProfile);
  engineSession->setCredential(params.credential);
  const provider::ProviderConfig route = providerConfig(params, engineSession->credentialCell());
  auto model = provider::makeProvider(route);
  if (!model) return std::unexpected(model.error());

  auto id = authority::reserveSessionId(*rt, givenId, authority::generateSessionId);
  if (!id) return std::unexpected(id.error());
  SessionIdHold idHold{rt, *id};
  engineSession->setIdentity(*id);
  auto team = authority::setUpTeamRole(params.extras.teamMembership, authority::defaultStateRoot());
  if (!team) return std::unexpected(team.error());
  engineSession->setTeamContext(std::move(*team));

  session::Callbacks copied{params.callbacks.context, params.callbacks.on_event, params.callbacks.on_ui_request,
                            params.callbacks.release_ui_response};
  engineSession->setCallbacks(copied);
  engineSession->setProvider(std::move(*model), route);
  engineSession->setBudgetWords(params.extras.checkpointBudget);
  engineSession->setParams(std::make_shared<const SessionParams>(std::move(params)));

  auto handle = std::make_unique<SessionHandle>(rt, std::move(engineSession));
  handle->session()->setHandle(handle->toC());
  handle->setPolicyFingerprint(*fingerprint);
  idHold.handOver();
  if (restore) restore(*handle);
  // The new session's checkpoint must fit its budget from the start.
  auto size = captureSnapshot(*handle);
  if (!size) {
    discardSession(std::move(handle));
    return std::unexpected(size.error());
  }
  handle->setCheckpointSize(size->totalBytes);
  return handle;
}

void discardSession(std::unique_ptr<SessionHandle> handle) {
  runtime::Runtime* rt = handle->owner();
  const std::string id = handle->session()->identity();
  std::unique_ptr<team::SessionTeamContext> joined = handle->session()->takeTeamContext();
  handle.reset();
  // The teammates are stopped after the session's own parts are gone.
  if (joined) team::teardownTeam(*joined);
  rt->unregisterSessionId(id);
}

std::uint32_t sessionCreate(VarnellRuntime* rh, const SessionConfigV1* config,
                            const SessionCallbacksV1* callbacks, VarnellSessionHandle** out_session,
                            BytesV1* out_error) {
  if (out_session != nullptr) *out_session = nullptr;
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (rh == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
    runtime::Runtime* rt = runtime::Runtime::fromC(rh);
    auto use = rt->acquireUse();
    if (!use) return statusMessage(statusFromError(use.error()), use.error(), out_error);

    auto params = decodeSessionHeaders(config, callbacks, out_session);
    if (!params) return refuse(params.error(), out_error);
    const SessionHostConfigV1& host = *config->host_config;
    if (auto read = decodeRootsAndRules(*params, host); !read) return refuse(read.error(), out_error);

    Attachment attachment;
    if (auto attached = attachment.attach(*rt); !attached) {
      return statusMessage(statusFromError(attached.error()), attached.error(), out_error);
    }

    auto tools = copyAllowedTools(host, params->textBytes);
    if (!tools) return refuse(tools.error(), out_error);
    params->allowedTools = std::move(*tools);
    auto extras = decodeSessionExtras(*config, params->textBytes);
    if (!extras) return refuse(extras.error(), out_error);
    params->extras = std::move(*extras);
    if (auto profile = checkCreationProfile(params->extras.promptProfile); !profile) {
      return refuse(profile.error(), out_error);
    }
    if (auto probe = sandboxProbe(params->shellPolicy); !probe) return refuse(probe.error(), out_error);

    auto handle = makeSession(*rt, std::move(*params), std::nullopt, nullptr);
    if (!handle) return statusMessage(statusFromBuildError(handle.error()), handle.error(), out_error);
    attachment.handOver();
    *out_session = handle->release()->toC();
    return 0;
  });
}

std::uint32_t sessionDestroy(VarnellSessionHandle* h, BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(h, kCloseCall, out_error)) return status;
    SessionHandle* handle = &call.handle();
    session::Session& s = *handle->session();
    {
      auto lock = s.lockState();
      auto state = static_cast<std::uint8_t>(s.runStateLocked());
      if (state >= 1 && state <= 6) return statusMessage(3, Error::SessionBusy, out_error);
      s.runStateLocked() = session::RunState::tornDown;
    }
    s.waitForHostCallbacks();
    runtime::Runtime* rt = handle->owner();
    call.forgetGuard();
    discardSession(std::unique_ptr<SessionHandle>(handle));
    if (rt->catalogue() != nullptr) rt->catalogue()->release();
    rt->detachSession();  // the last session of a closing runtime destroys it
    return 0;
  });
}

std::uint32_t setCredential(VarnellSessionHandle* h, const std::uint8_t* credential, std::uint64_t length,
                            BytesV1* out_error) {
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    if (auto status = call.enter(h, kUnguardedCall, out_error)) return status;
    session::Session& s = *call.handle().session();
    auto state = s.runState();
    if (state == session::RunState::closed || state == session::RunState::tornDown) {
      return fail(Status::InvalidState, "Session is poisoned or being destroyed", out_error);
    }
    if (length > kMaxCredentialBytes) {
      return fail(Status::ResourceLimit, "credential exceeds Varnell ABI v1 limit", out_error);
    }
    if (length != 0 && credential == nullptr) return fail(Status::InvalidArgument, Error::InvalidArgument, out_error);
    auto replaced = s.replaceCredential(std::string_view(reinterpret_cast<const char*>(credential), length));
    if (!replaced) {
      switch (replaced.error()) {
        case Error::OutOfMemory: return statusMessage(2, replaced.error(), out_error);
        case Error::CredentialTooLong: return statusMessage(10, replaced.error(), out_error);
        case Error::InvalidSessionState: return statusMessage(6, replaced.error(), out_error);
        default: return statusMessage(1, replaced.error(), out_error);
      }
    }
    return 0;
  });
}

}  // namespace varnell::abi::ops
