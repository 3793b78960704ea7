#include "engine/loop/agent_run.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/agents/task_list.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::agent {

namespace {

constexpr std::uint32_t kChildStreamRetryDelayMs = 500;
constexpr std::uint64_t kChildImageByteCap = 16777216;
constexpr std::uint64_t kChildCompactionKeep = 10;

// ---------------------------------------------------------------------------
// Provider overrides. A provider object may be shared by runs that overlap;
// the save and restore of its settings are serialised here, per provider:
// the provider's own settings are saved when the first overriding run
// starts, every run applies them with its own overrides on top, and when a
// run ends the newest remaining run's settings (or, after the last one, the
// provider's own) are put back. No run ever leaves its settings behind for
// another.

struct ActiveOverride {
  std::uint64_t token = 0;
  std::optional<provider::ReasoningEffort> effort;
  const RequestOverrides* options = nullptr;
};

struct ProviderSlot {
  provider::ProviderInterface provider;
  provider::ReasoningEffort ownEffort;
  provider::RequestOptions ownOptions;
  std::vector<ActiveOverride> active;
};

provider::RequestOptions merged(const provider::RequestOptions& own, const RequestOverrides& o) {
  provider::RequestOptions out = own;
  if (o.toolChoice) out.toolChoice = *o.toolChoice;
  if (o.responseFormat) out.responseFormat = *o.responseFormat;
  if (o.promptCacheKey) out.promptCacheKey = *o.promptCacheKey;
  if (o.temperature) {
    out.temperature = *o.temperature;
    out.temperaturePresent = true;
  }
  if (o.topP) {
    out.topP = *o.topP;
    out.topPPresent = true;
  }
  if (o.effort) out.effort = *o.effort;
  if (o.parallelToolCalls) {
    out.parallelToolCalls = *o.parallelToolCalls;
    out.parallelToolCallsPresent = true;
  }
  return out;
}

class ProviderOverrides {
 public:
  static ProviderOverrides& instance() {
    static ProviderOverrides overrides;
    return overrides;
  }

  // Applies the run's overrides; answers the token that removes them.
  std::uint64_t apply(const provider::ProviderInterface& p,
                      std::optional<provider::ReasoningEffort> effort,
                      const RequestOverrides* options) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = slots_.try_emplace(p.client);
    ProviderSlot& slot = it->second;
    if (fresh) {
      slot.provider = p;
      if (p.reasoningEffort != nullptr) slot.ownEffort = p.reasoningEffort(p.client);
      if (p.requestOptions != nullptr) slot.ownOptions = p.requestOptions(p.client);
    }
    const std::uint64_t token = ++nextToken_;
    slot.active.push_back({token, effort, options});
    applyLocked(slot);
    return token;
  }

  void remove(const provider::ProviderInterface& p, std::uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(p.client);
    if (it == slots_.end()) return;
    ProviderSlot& slot = it->second;
    std::erase_if(slot.active, [token](const ActiveOverride& a) { return a.token == token; });
    applyLocked(slot);
    if (slot.active.empty()) slots_.erase(it);
  }

 private:
  // The provider's own settings, then the newest run's overrides on top.
  static void applyLocked(const ProviderSlot& slot) {
    const provider::ProviderInterface& p = slot.provider;
    const ActiveOverride* newest = slot.active.empty() ? nullptr : &slot.active.back();
    if (p.setRequestOptions != nullptr && p.requestOptions != nullptr) {
      const bool overridden = newest != nullptr && newest->options != nullptr;
      const provider::RequestOptions options =
          overridden ? merged(slot.ownOptions, *newest->options) : slot.ownOptions;
      p.setRequestOptions(p.client, &options);
    }
    if (p.setReasoningEffort != nullptr) {
      const provider::ReasoningEffort effort =
          newest != nullptr && newest->effort ? *newest->effort : slot.ownEffort;
      p.setReasoningEffort(p.client, &effort);
    }
  }

  std::mutex mutex_;
  std::unordered_map<void*, ProviderSlot> slots_;
  std::uint64_t nextToken_ = 0;
};

// Removes the run's overrides when the run entry returns.
class OverrideScope {
 public:
  OverrideScope() = default;
  OverrideScope(const OverrideScope&) = delete;
  OverrideScope& operator=(const OverrideScope&) = delete;
  ~OverrideScope() {
    if (token_ != 0) ProviderOverrides::instance().remove(provider_, token_);
  }
  void apply(const provider::ProviderInterface& p, std::optional<provider::ReasoningEffort> effort,
             const RequestOverrides* options) {
    provider_ = p;
    token_ = ProviderOverrides::instance().apply(p, effort, options);
  }

 private:
  provider::ProviderInterface provider_;
  std::uint64_t token_ = 0;
};

std::string textOf(const conversation::Message& message) {
  std::string out;
  for (const content::Block& block : message.blocks) {
    if (block.kind() == content::BlockKind::text) out += block.text();
  }
  return out;
}

// The "command" member of a Bash call's input: a JSON object with exactly
// one "command" member whose value is a string.
std::optional<std::string> bashCommand(std::string_view input) {
  auto parsed = tools::parseCanonicalJson(input);
  if (!parsed) return std::nullopt;
  const tools::CanonicalValue* command = tools::findMember(parsed->root, "command");
  if (command == nullptr || command->kind != tools::CanonicalValue::Kind::string) {
    return std::nullopt;
  }
  return command->text;
}

}  // namespace

TranscriptDigest digestOf(const conversation::Conversation& conversation) {
  TranscriptDigest digest;
  conversation.read([&digest](const std::vector<conversation::Message>& messages) {
    const conversation::Message* last = nullptr;
    for (const conversation::Message& message : messages) {
      if (message.role != conversation::Role::assistant) continue;
      last = &message;
      for (const content::Block& block : message.blocks) {
        if (block.kind() != content::BlockKind::tool_use || block.toolName() != "Bash") continue;
        if (std::optional<std::string> command = bashCommand(block.toolInput())) {
          digest.commands.push_back(std::move(*command));
        }
      }
    }
    if (last != nullptr) digest.lastText = textOf(*last);
  });
  return digest;
}

std::string assistantText(const conversation::Conversation& conversation) {
  std::string text;
  conversation.read([&text](const std::vector<conversation::Message>& messages) {
    for (const conversation::Message& message : messages) {
      if (message.role == conversation::Role::assistant) text += textOf(message);
    }
  });
  return text;
}

AgentResult runAgent(const provider::ProviderInterface& provider,
                     const std::vector<tools::ToolDefinition>& tools, const RunSettings& settings,
                     AbortFlags* abort, std::string_view prompt, RunOptions options,
                     const RunEventSink& sink) {
  AgentResult result;
  const auto fail = [&result](Error error) {
    result = AgentResult{};
    result.error = error;
    return result;
  };

  // 1-2. The provider's overrides for the run.
  if (options.effortOverride && provider.setReasoningEffort == nullptr) {
    return fail(Error::AgentEffortUnsupportedProvider);
  }
  OverrideScope overrides;
  if (options.effortOverride || options.requestOverrides.inForce) {
    std::optional<provider::ReasoningEffort> effort = options.effortOverride;
    if (options.requestOverrides.inForce && options.requestOverrides.effort && !effort) {
      effort = options.requestOverrides.effort;
    }
    overrides.apply(provider, effort,
                    options.requestOverrides.inForce ? &options.requestOverrides : nullptr);
  }

  try {
    // 3. The conversation.
    std::unique_ptr<conversation::Conversation> conversation = std::move(options.conversation);
    if (!conversation) {
      conversation = std::make_unique<conversation::Conversation>();
      conversation->appendText(conversation::Role::user, prompt);
    }

    // 4. The run's settings: the caller's, with every gate and nudge off.
    RunSettings runSettings = settings;
    if (options.modeOverride) runSettings.agentMode = *options.modeOverride;
    runSettings.maxTurns = options.maxTurns;
    runSettings.costBudget = options.costBudgetUsd;
    runSettings.backgroundRequest = nullptr;
    gates::GateSettings gates;
    gates.auxiliaryRun = options.auxiliaryRun;
    gates.observationSink = settings.gates.observationSink;
    runSettings.gates = gates;
    runSettings.retry.streamRetryDelayMs = kChildStreamRetryDelayMs;
    runSettings.retry.streamRetryAllowance = 0;
    runSettings.retry.streamRetryBudget = options.streamRetryBudget;
    runSettings.imageByteCap = kChildImageByteCap;
    runSettings.compactionKeepMessages = kChildCompactionKeep;
    runSettings.monitorEvents = (options.featureFlags & 0x10) != 0;

    // 5. The requirement ledger.
    task_list::TaskRecords ledger;

    // 6. Knowledge-graph access.
    std::unique_ptr<lodestar::Client> knowledgeGraph;
    if (options.kgConfig != nullptr) {
      std::expected<std::unique_ptr<lodestar::Client>, Error> opened =
          lodestar::Client::openForRun(*options.kgConfig, options.stateRoot);
      if (!opened) return fail(opened.error());
      knowledgeGraph = std::move(*opened);
      knowledgeGraph->openStore();
    }

    // 7. The owner key of the run's background jobs.
    std::array<char, 24> owner{};
    if (options.ownerKey) {
      owner = *options.ownerKey;
    } else {
      const std::string id = clock::newUniqueId();
      std::fill(owner.begin(), owner.end(), '0');
      std::copy_n(id.begin(), std::min(id.size(), owner.size()), owner.begin());
    }
    runSettings.jobOwner = owner;

    // 8. The tool round bound to this run.
    if (options.toolRound) {
      auto services = std::make_shared<ToolRoundServices>(*options.toolRound);
      services->tools.knowledgeGraph = knowledgeGraph.get();
      if (abort != nullptr) services->tools.cancel = &abort->request;
      runSettings.toolRound = makeToolRound(std::move(services));
    }

    // 9. The invocation.
    Invocation invocation;
    RunPreparation& run = invocation.run;
    run.conversation = conversation.get();
    run.provider = provider;
    run.sink = sink;
    run.ids = options.runId;
    run.identity.auxiliary = options.auxiliaryRun ? 1 : 0;
    run.settings = std::move(runSettings);
    run.tools = options.toolsOverride ? *options.toolsOverride : tools;
    run.featureFlags = options.featureFlags;
    run.abortFlags = abort;
    run.priceModel = options.priceModel;
    run.requirementLedger = &ledger;
    run.ownerKey = owner;
    run.workspace = options.workspace;
    invocation.attemptReportOut = options.attemptReportOut;
    invocation.skillRouting = options.skillRouting;
    invocation.skillRouter = options.skillRouter;
    invocation.spanStore = options.spanStore;
    std::expected<InvocationResult, Error> invoked = invokeAgent(invocation);
    if (!invoked) return fail(invoked.error());

    // 10-11. The digest and the result.
    if (options.digestOut != nullptr) *options.digestOut = digestOf(*conversation);
    result.text = assistantText(*conversation);
    result.turns = invoked->outcome.turns;
    result.toolCalls = invoked->outcome.toolCalls;
    result.requirementCount = static_cast<std::uint32_t>(ledger.size());
    result.stopReason = invoked->outcome.stopReason;
    result.error = Error::None;
    return result;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace varnell::agent
