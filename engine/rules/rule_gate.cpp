#include "engine/rules/rule_gate.hpp"

namespace varnell::rules {
namespace {

GateDecision decideWithoutRules(void*, const tools::exec::ProjectRequest&) {
  return {ProjectVerdict::allow, false};
}

std::uint8_t finishWithoutRules(void*, const tools::exec::ProjectRequest&,
                                const tools::exec::WriteEvidenceRecord&, bool,
                                tools::observe::DispatchOutcome) {
  return 0;
}

bool cancelWithoutRules(void*, const tools::exec::ProjectRequest&) { return false; }

}  // namespace

ProjectRuleGate ProjectRuleChecker::gate() noexcept {
  ProjectRuleGate gate;
  gate.context = this;
  gate.decide = decideWithoutRules;
  gate.finish = finishWithoutRules;
  gate.cancelPreState = cancelWithoutRules;
  gate.present = true;
  return gate;
}

}  // namespace varnell::rules
