#include "engine/interface/session_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "engine/interface/abi.hpp"
#include "engine/interface/durable_budget.hpp"
#include "engine/base/proc.hpp"
#include "engine/base/text.hpp"

namespace varnell::abi {
namespace {

static_assert(std::is_same_v<BudgetWords, run::BudgetConfig>);

constexpr std::string_view kInvalidRecords = "invalid Session create, Host, or callback config";
constexpr std::string_view kRequiredStrings = "api_key, model and workspace_root are required";
constexpr std::string_view kRestoreRequiredStrings = "api_key and workspace_root are required";
constexpr std::string_view kSkillPairing = "Skill Catalog and policy must be bound together";

constexpr std::size_t kPathBytes = 1024;  // a path and its NUL terminator
constexpr std::uint64_t kSandboxWaitMs = 5000;
constexpr std::uint64_t kSandboxOutputCap = 65536;

Refusal literal(Status status, std::string_view message) {
  return Refusal{code(status), std::string(message)};
}

// A literal refusal with status 1.
std::unexpected<Refusal> invalid(std::string_view message) {
  return std::unexpected(literal(Status::InvalidArgument, message));
}

Refusal composed(std::uint32_t status, Error error) {
  char buffer[kMessageBufferSize];
  return Refusal{status, std::string(formatStatusMessage(buffer, status, errorName(error)))};
}

// A decoded record's failure: OutOfMemory 2, ResourceLimit 10, anything else 1.
Refusal recordRefusal(Error error) { return composed(statusFromRecordError(error), error); }

std::string_view bytesOf(const StringV1& s) noexcept {
  if (s.len == 0) return {};
  return {reinterpret_cast<const char*>(s.ptr), static_cast<std::size_t>(s.len)};
}

// A host string: a missing pointer for a non-empty length is InvalidArgument,
// bytes that are not UTF-8 are InvalidUtf8.
std::expected<std::string_view, Error> hostText(const StringV1& s) noexcept {
  if (s.len != 0 && s.ptr == nullptr) return std::unexpected(Error::InvalidArgument);
  std::string_view bytes = bytesOf(s);
  if (!text::isValidUtf8(bytes)) return std::unexpected(Error::InvalidUtf8);
  return bytes;
}

bool addToTotal(std::uint64_t& total, std::uint64_t n, std::uint64_t limit) noexcept {
  if (n > limit || total > limit - n) return false;
  total += n;
  return true;
}

template <std::size_t N>
bool allZero(const std::uint64_t (&words)[N]) noexcept {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

bool validProtocol(std::uint32_t provider, std::uint32_t protocol) noexcept {
  if (protocol == 0) return true;
  return provider == 2 && protocol == 1;
}

// Host permission modes 1 to 5 are the internal modes 0, 1, 3, 4, 5 (2 cannot
// be chosen by a host).
std::uint8_t internalPermissionMode(std::uint32_t hostMode) noexcept {
  constexpr std::uint8_t kModes[] = {0, 1, 3, 4, 5};
  return kModes[hostMode - 1];
}

bool isAsciiLower(unsigned char c) noexcept { return c >= 'a' && c <= 'z'; }
unsigned char foldAscii(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (foldAscii(x) != foldAscii(y)) return false;
  }
  return true;
}

// HexId24.parse: exactly 24 characters of 0-9 and a-f.
bool isHexId24(std::string_view text) noexcept {
  if (text.size() != 24) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// A team name ends up as a folder name under the teams folder; only letters,
// digits, "_" and "-" keep it there.
bool isPlainName(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return isAsciiLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// canonicalPath: an absolute path of at most 1023 bytes without NUL, through
// realpath, naming a directory whose canonical form still fits the path
// buffer.
std::expected<std::string, Error> canonicalDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() >= kPathBytes ||
      path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::InvalidWorkspace);
  }
  char input[kPathBytes + 1];
  std::memcpy(input, path.data(), path.size());
  input[path.size()] = '\0';
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(input, nullptr), &std::free);
  if (resolved == nullptr) {
    if (errno == ENOMEM) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::InvalidWorkspace);
  }
  std::string canonical(resolved.get());
  if (canonical.size() >= kPathBytes) return std::unexpected(Error::InvalidWorkspace);
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(Error::InvalidWorkspace);
  }
  return canonical;
}

}  // namespace

bool callbacksRecordValid(const SessionCallbacksV1& callbacks) noexcept {
  return callbacks.struct_size == 72 && callbacks.reserved == 0 && allZero(callbacks.reserved_tail) &&
         callbacks.on_event != nullptr &&
         (callbacks.on_ui_request == nullptr || callbacks.release_ui_response != nullptr);
}

// The host configuration's codes, texts and credential, in that order. The
// model is the session configuration's for a create (required) and none
// for a restore, which takes it from the checkpoint.
Decoded<SessionParams> decodeHostHeaders(const SessionHostConfigV1& host, const StringV1* modelText,
                                         const SessionCallbacksV1& callbacks) {
  // The codes.
  if (host.provider < 1 || host.provider > 3) return invalid("unknown provider");
  if (!validProtocol(host.provider, host.protocol)) return invalid("unknown protocol for provider");
  if (host.permission_mode < 1 || host.permission_mode > 5) {
    return invalid("unknown permission mode");
  }
  if (host.shell_policy < 1 || host.shell_policy > 3) return invalid("unknown shell policy");
  if (host.run_journal_mode > 1) return invalid("unknown Run journal mode");

  // Each string at most 1 MiB, together at most 4 MiB.
  const StringV1 noModel{};
  const StringV1* const strings[] = {&host.api_key, modelText != nullptr ? modelText : &noModel, &host.base_url,
                                     &host.workspace_root, &host.project_root};
  std::uint64_t total = 0;
  for (const StringV1* s : strings) {
    if (s->len > kMaxRecordString) return std::unexpected(composed(10, Error::ResourceLimit));
  }
  for (const StringV1* s : strings) {
    if (!addToTotal(total, s->len, kMaxRecordTexts)) {
      return std::unexpected(composed(10, Error::ResourceLimit));
    }
  }

  // Pointers and UTF-8, string by string.
  std::string_view texts[std::size(strings)];
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    auto text = hostText(*strings[i]);
    if (!text) return std::unexpected(composed(1, text.error()));
    texts[i] = *text;
  }
  const std::string_view apiKey = texts[0];
  const std::string_view model = texts[1];
  const std::string_view baseUrl = texts[2];
  const std::string_view workspaceRoot = texts[3];
  const std::string_view projectRoot = texts[4];

  // The required strings.
  if (modelText != nullptr && (apiKey.empty() || model.empty() || workspaceRoot.empty())) {
    return invalid(kRequiredStrings);
  }
  if (modelText == nullptr && (apiKey.empty() || workspaceRoot.empty())) return invalid(kRestoreRequiredStrings);

  // The credential rule.
  if (auto valid = validateCredential(apiKey); !valid) {
    const std::uint32_t status = valid.error() == Error::CredentialTooLong ? 10 : 1;
    return std::unexpected(composed(status, valid.error()));
  }

  SessionParams params;
  params.provider = static_cast<ProviderKind>(host.provider - 1);
  params.protocol = host.protocol;
  params.permissionMode = internalPermissionMode(host.permission_mode);
  params.shellPolicy = static_cast<ShellPolicy>(host.shell_policy);
  params.runJournalMode = host.run_journal_mode;
  params.credential = Secret(apiKey);
  params.model = std::string(model);
  params.baseUrl = std::string(baseUrl);
  params.workspaceRoot = std::string(workspaceRoot);
  params.projectRoot = std::string(projectRoot);
  params.callbacks = callbacks;
  params.textBytes = total;
  return params;
}

// ---- Steps --------------------------------------------------------------

Decoded<SessionParams> decodeSessionHeaders(const SessionConfigV1* config,
                                            const SessionCallbacksV1* callbacks,
                                            VarnellSessionHandle* const* outSession) {
  // The records themselves.
  if (config == nullptr) return invalid("session config is required");
  if (config->host_config == nullptr) return invalid("Session Host config is required");
  if (callbacks == nullptr) return invalid("session callbacks are required");
  if (outSession == nullptr) return invalid("out_session is required");
  const SessionHostConfigV1& host = *config->host_config;

  // Sizes and reserved words.
  const bool configOk =
      config->struct_size == 64 && config->reserved == 0 && allZero(config->reserved_tail);
  const bool hostOk = host.struct_size == 168;
  if (!configOk || !hostOk || !callbacksRecordValid(*callbacks)) return invalid(kInvalidRecords);

  return decodeHostHeaders(host, &config->model, *callbacks);
}

Decoded<WorkspaceRoots> resolveWorkspaceRoots(const SessionParams& params) {
  auto roots = resolveRoots(params.workspaceRoot, params.projectRoot);
  if (!roots) return std::unexpected(composed(statusFromError(roots.error()), roots.error()));
  return std::move(*roots);
}

Decoded<void> decodeRootsAndRules(SessionParams& params, const SessionHostConfigV1& host) {
  auto roots = resolveWorkspaceRoots(params);
  if (!roots) return std::unexpected(roots.error());
  params.roots = std::move(*roots);
  if (auto pairing = checkSkillPairing(host); !pairing) return pairing;
  auto rules = decodePermissionRules(host);
  if (!rules) return std::unexpected(rules.error());
  params.permissionRules = std::move(*rules);
  return {};
}

Decoded<void> checkSkillPairing(const SessionHostConfigV1& host) {
  const bool catalog = host.skill_catalog != nullptr;
  const bool policy = host.skill_policy != nullptr;
  if (catalog != policy) return invalid(kSkillPairing);
  // Skill catalogs are not offered yet: a bound pair cannot be decoded.
  if (catalog) return std::unexpected(composed(code(Status::Internal), Error::NotImplemented));
  return {};
}

Decoded<std::optional<PermissionRuleLists>> decodePermissionRules(const SessionHostConfigV1& host) {
  if (host.permission_rules == nullptr) return std::optional<PermissionRuleLists>{};
  auto rules = decodePermissionRules(*host.permission_rules);
  if (!rules) return std::unexpected(recordRefusal(rules.error()));
  return std::optional<PermissionRuleLists>(std::move(*rules));
}

Decoded<std::vector<std::string>> copyAllowedTools(const SessionHostConfigV1& host,
                                                   std::uint64_t& textBytes) {
  auto tools =
      copyStringList(host.allowed_tools, host.allowed_tool_count, textBytes, kMaxRecordTexts);
  if (!tools) return std::unexpected(recordRefusal(tools.error()));
  return withReadArtifact(std::move(*tools));
}

Decoded<SessionExtras> decodeSessionExtras(const SessionConfigV1& config,
                                           std::uint64_t& textBytes) {
  return decodeHostExtras(*config.host_config, config.prompt_profile, textBytes);
}

Decoded<SessionExtras> decodeHostExtras(const SessionHostConfigV1& host, const PromptProfileV1* promptProfile,
                                        std::uint64_t& textBytes) {
  SessionExtras extras;

  auto selection = decodeMcpSelection(host.mcp_selection, textBytes);
  if (!selection) return std::unexpected(recordRefusal(selection.error()));
  extras.mcpSelection = std::move(*selection);

  auto budget = readCheckpointBudgetConfig(host.checkpoint_budget);
  if (!budget) return std::unexpected(recordRefusal(budget.error()));
  extras.checkpointBudget = *budget;

  auto profile = readPromptProfileConfig(promptProfile);
  if (!profile) return std::unexpected(recordRefusal(profile.error()));
  extras.promptProfile = std::move(*profile);

  auto models = readModelDeclarations(host, textBytes);
  if (!models) return std::unexpected(recordRefusal(models.error()));
  extras.modelDeclarations = std::move(*models);

  auto team = readTeamMembershipConfig(host.team_membership);
  if (!team) return std::unexpected(recordRefusal(team.error()));
  extras.teamMembership = std::move(*team);
  return extras;
}

Decoded<void> sandboxProbe(ShellPolicy policy, std::span<const std::string_view> programPaths) {
  if (policy != ShellPolicy::sandboxed) return {};
  auto probed = probeSandbox(programPaths);
  if (!probed) {
    const std::uint32_t status = probed.error() == Error::OutOfMemory ? 2 : 1;
    return std::unexpected(composed(status, probed.error()));
  }
  return {};
}

// ---- Readers ------------------------------------------------------------

std::expected<void, Error> validateCredential(std::string_view credential) noexcept {
  if (credential.size() > kMaxCredentialBytes) return std::unexpected(Error::CredentialTooLong);
  for (char ch : credential) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return std::unexpected(Error::InvalidCredentialByte);
  }
  return {};
}

std::expected<WorkspaceRoots, Error> resolveRoots(std::string_view workspaceRoot,
                                                  std::string_view projectRoot) {
  auto workspace = canonicalDirectory(workspaceRoot);
  if (!workspace) return std::unexpected(workspace.error());
  WorkspaceRoots roots;
  if (projectRoot.empty()) {
    roots.projectRoot = *workspace;
  } else {
    auto project = canonicalDirectory(projectRoot);
    if (!project) return std::unexpected(project.error());
    roots.projectRoot = std::move(*project);
  }
  roots.workspaceRoot = std::move(*workspace);
  return roots;
}

std::expected<PermissionRuleLists, Error> decodePermissionRules(const PermissionRulesV1& record) {
  if (record.struct_size != 88 || record.reserved != 0 || !allZero(record.reserved_tail)) {
    return std::unexpected(Error::InvalidArgument);
  }
  struct List {
    const StringV1* items;
    std::uint64_t count;
    std::vector<std::string>* out;
  };
  PermissionRuleLists lists;
  const List order[] = {{record.allow, record.allow_count, &lists.allow},
                        {record.ask, record.ask_count, &lists.ask},
                        {record.deny, record.deny_count, &lists.deny}};
  std::uint64_t rules = 0;
  std::uint64_t bytes = 0;
  for (const List& list : order) {
    if (!addToTotal(rules, list.count, kMaxPermissionRules)) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (list.count == 0) continue;
    if (list.items == nullptr) return std::unexpected(Error::InvalidArgument);
    list.out->reserve(static_cast<std::size_t>(list.count));
    for (std::uint64_t i = 0; i < list.count; ++i) {
      const StringV1& rule = list.items[i];
      if (rule.len == 0 || rule.len > kMaxPermissionRuleBytes) {
        return std::unexpected(Error::InvalidRule);
      }
      if (!addToTotal(bytes, rule.len, kMaxPermissionRuleTotal)) {
        return std::unexpected(Error::ResourceLimit);
      }
      auto text = hostText(rule);
      if (!text) return std::unexpected(text.error());
      list.out->emplace_back(*text);
    }
  }
  return lists;
}

std::expected<std::vector<std::string>, Error> copyStringList(const StringV1* items,
                                                              std::uint64_t count,
                                                              std::uint64_t& total,
                                                              std::uint64_t limit) {
  std::vector<std::string> out;
  if (count > kMaxRecordListEntries) return std::unexpected(Error::ResourceLimit);
  if (count == 0) return out;
  if (items == nullptr) return std::unexpected(Error::InvalidArgument);
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const StringV1& item = items[i];
    if (item.len > kMaxRecordString || !addToTotal(total, item.len, limit)) {
      return std::unexpected(Error::ResourceLimit);
    }
    auto text = hostText(item);
    if (!text) return std::unexpected(text.error());
    out.emplace_back(*text);
  }
  return out;
}

std::vector<std::string> withReadArtifact(std::vector<std::string> tools) {
  if (std::find(tools.begin(), tools.end(), kReadArtifactTool) == tools.end()) {
    tools.emplace_back(kReadArtifactTool);
  }
  return tools;
}

std::expected<std::vector<ServerSelection>, Error> decodeMcpSelection(const McpSelectionV1* record,
                                                                      std::uint64_t& total) {
  std::vector<ServerSelection> out;
  if (record == nullptr) return out;
  if (record->struct_size != 56 || record->reserved != 0 || !allZero(record->reserved_tail)) {
    return std::unexpected(Error::InvalidArgument);
  }
  if (record->count > kMaxMcpSelectionEntries) return std::unexpected(Error::ResourceLimit);
  if (record->count == 0) return out;
  if (record->entries == nullptr) return std::unexpected(Error::InvalidArgument);
  out.reserve(static_cast<std::size_t>(record->count));
  for (std::uint64_t i = 0; i < record->count; ++i) {
    const McpServerSelectionV1& entry = record->entries[i];
    if (entry.struct_size != 80 || entry.reserved != 0 || !allZero(entry.reserved_tail)) {
      return std::unexpected(Error::InvalidArgument);
    }
    if (std::all_of(std::begin(entry.binding_digest), std::end(entry.binding_digest),
                    [](std::uint8_t b) { return b == 0; })) {
      return std::unexpected(Error::InvalidArgument);
    }
    if (entry.name.len == 0 || entry.name.len > kMaxMcpServerNameBytes) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (!addToTotal(total, entry.name.len, kMaxRecordTexts)) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (entry.name.ptr == nullptr) return std::unexpected(Error::InvalidArgument);
    std::string_view name = bytesOf(entry.name);
    if (!text::isValidUtf8(name)) return std::unexpected(Error::InvalidUtf8);
    ServerSelection& selection = out.emplace_back();
    std::copy(std::begin(entry.binding_digest), std::end(entry.binding_digest),
              selection.bindingDigest.begin());
    selection.name = std::string(name);
  }
  return out;
}

std::expected<BudgetWords, Error> readCheckpointBudgetConfig(const CheckpointBudgetV1* record) {
  if (record == nullptr) return kDefaultBudgetWords;
  if (record->struct_size != 112 || record->reserved != 0 || !allZero(record->reserved_tail)) {
    return std::unexpected(Error::InvalidArgument);
  }
  BudgetWords words{};
  std::copy(std::begin(record->words), std::end(record->words), words.begin());
  if (auto valid = run::validateBudgetConfig(words); !valid) {
    return std::unexpected(Error::InvalidProfile);
  }
  return words;
}

std::expected<std::vector<ModelDeclaration>, Error> readModelDeclarations(
    const SessionHostConfigV1& host, std::uint64_t& total) {
  std::vector<ModelDeclaration> out;
  const std::uint64_t count = host.model_capability_count;
  if (count == 0) {
    if (host.model_capabilities != nullptr) return std::unexpected(Error::InvalidModelCapabilities);
    return out;
  }
  if (count > kMaxModelDeclarations) return std::unexpected(Error::ResourceLimit);
  if (host.model_capabilities == nullptr) return std::unexpected(Error::InvalidModelCapabilities);
  out.reserve(static_cast<std::size_t>(count));
  constexpr std::uint64_t kTokenLimit = std::uint64_t{1} << 32;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ModelCapabilityV1& entry = host.model_capabilities[i];
    if (entry.struct_size != 40 || entry.reserved != 0) {
      return std::unexpected(Error::InvalidModelCapabilities);
    }
    if (entry.name.len > kMaxModelNameBytes) return std::unexpected(Error::ResourceLimit);
    if (!addToTotal(total, entry.name.len, kMaxRecordTexts)) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (entry.name.len == 0) return std::unexpected(Error::InvalidModelCapabilities);
    auto name = hostText(entry.name);
    if (!name) return std::unexpected(name.error());
    for (const ModelDeclaration& earlier : out) {
      if (equalIgnoringAsciiCase(earlier.name, *name)) {
        return std::unexpected(Error::DuplicateModelCapability);
      }
    }
    ModelDeclaration declaration;
    if (const ModelLimitsV1* limits = entry.limits; limits != nullptr) {
      if (limits->struct_size != 72 || limits->reserved != 0 || !allZero(limits->reserved_tail) ||
          limits->max_output_tokens >= kTokenLimit || limits->context_window >= kTokenLimit) {
        return std::unexpected(Error::InvalidModelCapabilities);
      }
      declaration.maxOutputTokens = static_cast<std::uint32_t>(limits->max_output_tokens);
      declaration.maxOutputTokensPresent = limits->max_output_tokens > 0;
      declaration.contextWindow = static_cast<std::uint32_t>(limits->context_window);
      declaration.contextWindowPresent = limits->context_window > 0;
    }
    if (entry.image_input > 2) return std::unexpected(Error::InvalidModelCapabilities);
    if (!declaration.maxOutputTokensPresent && !declaration.contextWindowPresent &&
        entry.image_input == 0) {
      return std::unexpected(Error::InvalidModelCapabilities);
    }
    constexpr std::uint16_t kImageInput[] = {0x0000, 0x0101, 0x0100};
    declaration.imageInput = kImageInput[entry.image_input];
    declaration.name = std::string(*name);
    out.push_back(std::move(declaration));
  }
  return out;
}

std::expected<TeamMembership, Error> readTeamMembershipConfig(const TeamMembershipV1* record) {
  if (record == nullptr) return TeamMembership{};
  if (record->struct_size != 88 || !allZero(record->reserved) ||
      (record->role != 1 && record->role != 2)) {
    return std::unexpected(Error::InvalidTeamConfig);
  }
  for (const StringV1* s :
       {&record->team_name, &record->member_name, &record->session_id, &record->lease_id}) {
    if (s->len != 0 && s->ptr == nullptr) return std::unexpected(Error::InvalidTeamConfig);
  }
  if (record->team_name.len > kMaxTeamNameBytes || record->member_name.len > kMaxTeamNameBytes) {
    return std::unexpected(Error::InvalidTeamConfig);
  }
  const std::string_view team = bytesOf(record->team_name);
  const std::string_view member = bytesOf(record->member_name);
  const std::string_view sessionId = bytesOf(record->session_id);
  const std::string_view leaseId = bytesOf(record->lease_id);
  const bool teammate = record->role == 2;
  if (teammate) {
    if (team.empty() || member.empty() || !isHexId24(sessionId) || !isHexId24(leaseId)) {
      return std::unexpected(Error::InvalidTeamConfig);
    }
  } else if (!member.empty() || !sessionId.empty() || !leaseId.empty()) {
    return std::unexpected(Error::InvalidTeamConfig);
  }
  // The team name becomes a folder name: only a plain name may be given.
  if (!team.empty() && !isPlainName(team)) return std::unexpected(Error::InvalidTeamConfig);
  TeamMembership membership;
  membership.teamName = std::string(team);
  membership.memberName = std::string(member);
  membership.sessionId = std::string(sessionId);
  membership.leaseId = std::string(leaseId);
  membership.teammate = teammate;
  membership.present = true;
  return membership;
}

std::expected<std::vector<ProfileEntry>, Error> readPromptProfileConfig(
    const PromptProfileV1* record) {
  std::vector<ProfileEntry> out;
  if (record == nullptr) return out;
  if (record->struct_size != 56 || record->reserved != 0 || !allZero(record->reserved_tail)) {
    return std::unexpected(Error::InvalidPromptProfile);
  }
  if (record->count == 0) {
    if (record->entries != nullptr) return std::unexpected(Error::InvalidPromptProfile);
    return out;
  }
  if (record->count > kMaxProfileEntries) return std::unexpected(Error::ResourceLimit);
  if (record->entries == nullptr) return std::unexpected(Error::InvalidPromptProfile);
  const std::span<const PromptProfileEntryV1> entries(record->entries,
                                                      static_cast<std::size_t>(record->count));
  std::uint64_t textTotal = 0;
  for (const PromptProfileEntryV1& entry : entries) {
    if (entry.struct_size != 72 || entry.reserved != 0 || !allZero(entry.reserved_tail) ||
        entry.interpolate > 1) {
      return std::unexpected(Error::InvalidPromptProfile);
    }
    if (entry.id.len > kMaxProfileIdBytes || entry.text.len > kMaxProfileTextBytes ||
        !addToTotal(textTotal, entry.text.len, kMaxProfileTextTotal)) {
      return std::unexpected(Error::ResourceLimit);
    }
  }
  out.reserve(entries.size());
  for (const PromptProfileEntryV1& entry : entries) {
    const bool emptyWithPointer = (entry.id.len == 0 && entry.id.ptr != nullptr) ||
                                  (entry.text.len == 0 && entry.text.ptr != nullptr);
    if (emptyWithPointer || entry.op < 1 || entry.op > 3) {
      return std::unexpected(Error::InvalidPromptProfile);
    }
    auto id = hostText(entry.id);
    if (!id) return std::unexpected(id.error());
    auto text = hostText(entry.text);
    if (!text) return std::unexpected(text.error());
    ProfileEntry& copy = out.emplace_back();
    copy.id = std::string(*id);
    copy.order = entry.order;
    copy.text = std::string(*text);
    copy.op = static_cast<ProfileOp>(entry.op);
    copy.interpolate = entry.interpolate == 1;
  }
  return out;
}

std::expected<void, Error> probeSandbox(std::span<const std::string_view> programPaths) {
  // The first candidate that exists is the sandbox program.
  std::string program;
  struct stat info {};
  for (std::string_view candidate : programPaths) {
    if (candidate.empty() || candidate.front() != '/' || candidate.size() >= kPathBytes ||
        candidate.find('\0') != std::string_view::npos) {
      continue;
    }
    std::string path(candidate);
    if (::stat(path.c_str(), &info) == 0) {
      program = std::move(path);
      break;
    }
  }
  if (program.empty()) return std::unexpected(Error::MissingExecutable);
  if (!S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return std::unexpected(Error::NotExecutable);
  }

  // The canary: a fresh sandbox with every namespace unshared, the host's
  // file system read-only, that runs "/usr/bin/true".
  proc::ArgvList argv;
  constexpr std::string_view kCanaryArguments[] = {
      "--ro-bind", "/",           "/",          "--dev", "/dev", "--proc", "/proc",
      "--unshare-all", "--die-with-parent", "/usr/bin/true"};
  argv.appendDupe(program);
  for (std::string_view arg : kCanaryArguments) argv.appendDupe(arg);
  argv.appendNull();
  proc::SpawnOptions options;
  options.timeout_ms = kSandboxWaitMs;
  options.max_output_bytes = kSandboxOutputCap;
  options.capture_stderr = true;
  auto run = proc::spawn(argv.view(), options);
  if (!run) {
    if (run.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::CanaryFailed);
  }
  if (!run->completed || run->timed_out || run->exit_code != 0) {
    return std::unexpected(Error::CanaryFailed);
  }
  return {};
}

}  // namespace varnell::abi
