#include "engine/prompt/project_rules_stage.hpp"

#include "engine/base/panic.hpp"
#include "engine/rules/project_rules.hpp"

namespace varnell::prompt {

std::expected<void, Error> applyProjectRulesGate(std::unique_ptr<journal::RunJournal>& journal,
                                                 const ProjectRulesStageInput& input) {
  if (!journal) panic("project-rules stage reached without a run journal");
  if (input.projectRules) {
    if (auto loaded = project_rules::loadGate(*journal, input.workspaceRoot, input.abortRequested); !loaded) {
      journal.reset();
      return loaded;
    }
  }

  // Detached workers: running jobs this session started, or its team.
  bool jobsBusy = false;
  if (input.runningOwnedJobs) jobsBusy = input.runningOwnedJobs(input.sessionId) != 0;
  const bool teamBusy = !input.teamName.empty();

  if (journal->rules_gate && (jobsBusy || teamBusy)) {
    (void)project_rules::finishRunWithOutcome(*journal, kDetachedWorkersOutcome);
    journal.reset();
    return std::unexpected(Error::ProjectRulesRequireDetachedWorkersIdle);
  }
  return {};
}

}  // namespace varnell::prompt
