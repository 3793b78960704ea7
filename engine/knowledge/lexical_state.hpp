// The run's lexical-retrieval state: what the governed KgRecall and KgContext
// calls of the run have achieved so far. The knowledge-graph tool handlers
// write it from tool threads; the turn loop reads it between rounds to decide
// whether an enumeration answer still owes coverage or evidence. One mutex
// guards all five facts, so a reader always sees them as one set.
#pragma once

#include <mutex>

namespace varnell::kg_tools {

struct LexicalFacts {
  bool seedCommitted = false;        // a governed seed recall committed
  bool enumerationDemanded = false;  // the graph itself asked for enumeration coverage
  bool expansionCommitted = false;   // a semantic-expansion batch committed
  bool candidatesReturned = false;   // that batch returned candidate nodes
  bool nodeVerified = false;         // a recalled node was inspected through KgContext

  bool operator==(const LexicalFacts&) const = default;
};

class LexicalState {
 public:
  LexicalState() = default;
  LexicalState(const LexicalState&) = delete;
  LexicalState& operator=(const LexicalState&) = delete;

  // The five facts, read under the mutex.
  LexicalFacts read() const {
    std::lock_guard lock(mutex_);
    return facts_;
  }

  // Calls change(facts) with the mutex held; the handlers' one way to write.
  // `change` must not call back into this state.
  template <class Change>
  void update(Change&& change) {
    std::lock_guard lock(mutex_);
    change(facts_);
  }

 private:
  mutable std::mutex mutex_;
  LexicalFacts facts_;
};

}  // namespace varnell::kg_tools
