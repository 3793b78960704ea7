// The project rule gate: the decision functions that a run's project rule
// checker puts into the tool context. Tool call execution describes each
// call to the gate before dispatch and acts on its verdict.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnell::tools::exec {
struct ProjectRequest;
struct WriteEvidenceRecord;
}  // namespace varnell::tools::exec
namespace varnell::tools::observe {
enum class DispatchOutcome : std::uint8_t;
}  // namespace varnell::tools::observe

namespace varnell::rules {

enum class ProjectVerdict : std::uint8_t {
  allow = 0,
  redoAsExactEdit = 1,    // turn the Write into an exact Edit of the existing file
  exactEditAdmitted = 2,  // the exact Edit may run
  blocked = 3,            // the recovery flag picks the result with the recovery contract
  failedClosed = 4,
};

struct GateDecision {
  ProjectVerdict verdict = ProjectVerdict::allow;
  bool recovery = false;
};

struct ProjectRuleGate {
  void* context = nullptr;
  GateDecision (*decide)(void* context, const tools::exec::ProjectRequest& request) = nullptr;
  // Called when the call's observation is finished, with the call's write
  // evidence and keep flag; 0 means accepted. The same shape as the
  // observation's gate finish, so it can be handed over as it is.
  std::uint8_t (*finish)(void* context, const tools::exec::ProjectRequest& request,
                         const tools::exec::WriteEvidenceRecord& evidence, bool keep,
                         tools::observe::DispatchOutcome outcome) = nullptr;
  // May be absent. True when the gate dropped the state it prepared for an
  // exact Edit.
  bool (*cancelPreState)(void* context, const tools::exec::ProjectRequest& request) = nullptr;
  bool present = false;
};

// The project rule checker of a run. Loading project rules is not
// configured yet: a checker holds no rules, and its gate allows every call,
// accepts every finished call and never has prepared state to drop.
class ProjectRuleChecker {
 public:
  std::size_t ruleCount() const noexcept { return 0; }

  // A present gate over this checker; valid while the checker lives.
  ProjectRuleGate gate() noexcept;
};

}  // namespace varnell::rules
