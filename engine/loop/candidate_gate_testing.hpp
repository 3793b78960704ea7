// Tests only: a candidate gate that notes every call and rejects or refuses
// what it is told to.
#pragma once

#include <string>
#include <vector>

#include "engine/loop/candidate_gate.hpp"

namespace varnell::agent {

struct FakeGate {
  std::vector<std::string> calls;
  bool rejectText = false;
  bool refuse = false;

  static FakeGate& of(void* g) { return *static_cast<FakeGate*>(g); }
  static constexpr CandidateGateOps kOps{
      [](void* g, AttemptKey k) {
        of(g).calls.push_back("begin " + std::to_string(k.turn) + "/" + std::to_string(k.sequence));
      },
      [](void* g, AttemptKey, const Chunk& c) {
        of(g).calls.push_back("chunk " + std::string(c.text));
        return of(g).rejectText && c.kind == Chunk::Kind::text;
      },
      [](void* g, AttemptKey) {
        of(g).calls.push_back("commit");
        return of(g).refuse;
      },
      [](void* g, AttemptKey, ReleaseReason r) {
        of(g).calls.push_back("release " + std::to_string(r.notCommitted) + "," +
                              std::to_string(r.why));
      },
  };
  CandidateGate gate() { return CandidateGate{this, &kOps, true}; }

  // The calls that began or released an attempt, in order.
  std::vector<std::string> lifecycle() const {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.starts_with("begin") || call.starts_with("release")) out.push_back(call);
    }
    return out;
  }
};

}  // namespace varnell::agent
