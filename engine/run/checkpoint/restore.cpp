#include "engine/run/checkpoint/restore.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/base/json_out.hpp"
#include "engine/base/text.hpp"

namespace varnell::checkpoint {
namespace {

// Gives the runtime use back on every exit.
class UseHold {
 public:
  explicit UseHold(RestoreRuntime& runtime) noexcept : runtime_(runtime) {}
  ~UseHold() { runtime_.releaseUse(); }
  UseHold(const UseHold&) = delete;
  UseHold& operator=(const UseHold&) = delete;

 private:
  RestoreRuntime& runtime_;
};

std::expected<void, Error> restore(RestoreOutcome& outcome, RestoreRuntime& runtime, const RestoreParameters& params,
                                   skills::SessionSkillBinding& skillInput, const CheckpointSourceV1& source,
                                   const Limits& hostLimits) {
  if (auto use = runtime.acquireUse(); !use) return use;
  UseHold hold(runtime);

  // The declared total is held to the session's budget before any body
  // byte is read.
  Limits limits = hostLimits;
  if (params.budgetHardBytes != 0 && hostLimits.validate()) {
    limits.maxStreamBytes = std::min(limits.maxStreamBytes, params.budgetHardBytes);
  }
  auto decoded = readCheckpoint(source, limits);
  if (!decoded) return std::unexpected(decoded.error());

  RestoredState state;
  state.checkpoint = std::move(*decoded);
  const RestoreOffer offer = runtime.offer();
  const RawSections sections{state.checkpoint.profileSection, state.checkpoint.permissionSection,
                             state.checkpoint.mcpSection, state.checkpoint.skillSection};
  auto rebound = rebindRestoredState(sections, state.checkpoint.policyGeneration, state.checkpoint.catalogGeneration,
                                     params, offer, skillInput);
  if (!rebound) return std::unexpected(rebound.error());
  state.rebound = std::move(*rebound);

  auto goal = decodeGoalSection(state.checkpoint.goalSection);
  if (!goal) return std::unexpected(goal.error());
  state.goal = std::move(*goal);
  Rebound& r = state.rebound;
  state.degraded = r.invalidatedSkills != 0 || r.invalidatedRules != 0 || r.invalidatedBindings != 0;
  if (!assignIssueIds(r.issues, state.checkpoint.logicalSessionId, state.checkpoint.checkpointGeneration)) {
    return std::unexpected(Error::OutOfMemory);
  }

  // What the outcome reports is taken before establishment takes the state.
  outcome.checkpointEnabled = r.checkpointEnabled;
  outcome.restoredEnabled = r.restoredEnabled;
  outcome.invalidated = r.invalidatedSkills;
  outcome.disposition = r.disposition;
  outcome.restoredRules = r.restoredRules;
  outcome.invalidatedRules = r.invalidatedRules;
  outcome.restoredBindings = r.restoredBindings;
  outcome.invalidatedBindings = r.invalidatedBindings;
  outcome.degraded = state.degraded ? 1 : 0;
  outcome.issues = r.issues;
  std::copy_n(state.checkpoint.logicalSessionId.begin(),
              std::min(state.checkpoint.logicalSessionId.size(), outcome.logicalSessionId.size()),
              outcome.logicalSessionId.begin());

  auto established = runtime.establish(state);
  if (!established) return std::unexpected(established.error());
  outcome.checkpointGeneration = established->checkpointGeneration;
  outcome.policyGeneration = established->policyGeneration;
  outcome.catalogGeneration = established->catalogGeneration;
  return {};
}

std::string_view dispositionWord(SkillDisposition disposition) {
  switch (disposition) {
    case SkillDisposition::notBound: return "not_bound";
    case SkillDisposition::restored: return "restored";
    case SkillDisposition::narrowed: return "narrowed";
    case SkillDisposition::unavailable: return "unavailable";
    case SkillDisposition::changed: return "changed";
  }
  return "not_bound";
}

}  // namespace

void readStream(RestoreOutcome& outcome, RestoreRuntime& runtime, const RestoreParameters& params,
                skills::SessionSkillBinding& skillInput, const CheckpointSourceV1& source, const Limits& limits) {
  outcome = RestoreOutcome{};
  std::expected<void, Error> done;
  try {
    done = restore(outcome, runtime, params, skillInput, source, limits);
  } catch (const std::bad_alloc&) {
    done = std::unexpected(Error::OutOfMemory);
  }
  if (!done) {
    outcome = RestoreOutcome{};
    outcome.error = done.error();
  }
}

std::expected<std::string, Error> writeRestoreReport(const RestoreOutcome& outcome) {
  try {
    std::string text;
    json::JsonOut j(text);
    j.beginObject();
    j.key("schema");
    j.text(kRestoreReportSchema);
    j.key("health");
    j.text((outcome.degraded & 1) != 0 ? "degraded" : "complete");
    j.key("session_id");
    j.text(std::string_view(outcome.logicalSessionId.data(), outcome.logicalSessionId.size()));
    j.key("checkpoint_generation");
    j.number(outcome.checkpointGeneration);
    j.key("policy_generation");
    j.number(outcome.policyGeneration);
    j.key("catalog_generation");
    j.number(outcome.catalogGeneration);
    j.key("skill");
    j.beginObject();
    j.key("disposition");
    j.text(dispositionWord(outcome.disposition));
    j.key("checkpoint_enabled");
    j.number(outcome.checkpointEnabled);
    j.key("restored_enabled");
    j.number(outcome.restoredEnabled);
    j.key("invalidated");
    j.number(outcome.invalidated);
    j.endObject();
    j.key("permission");
    j.beginObject();
    j.key("restored_rules");
    j.number(outcome.restoredRules);
    j.key("invalidated_rules");
    j.number(outcome.invalidatedRules);
    j.endObject();
    j.key("mcp");
    j.beginObject();
    j.key("restored_bindings");
    j.number(outcome.restoredBindings);
    j.key("invalidated_bindings");
    j.number(outcome.invalidatedBindings);
    j.endObject();
    j.key("issues");
    j.beginArray();
    for (const RestoreIssue& issue : outcome.issues) writeIssue(j, issue);
    j.endArray();
    j.endObject();
    auto copy = text::dupeUtf8Lossy(text);
    if (!copy) return std::unexpected(copy.error());
    if (copy->size() > kMaxRestoreReportBytes) return std::unexpected(Error::ResourceLimit);
    return std::move(*copy);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::checkpoint
