#include "engine/prompt/sections.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>

#include "engine/providers/credential.hpp"

namespace varnell::prompt::sections {
namespace {

bool hasName(std::span<const std::string_view> names, std::string_view name) noexcept {
  return std::ranges::find(names, name) != names.end();
}

bool isDescriptionSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isContinuationByte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

// ---------------------------------------------------------------------------
// "# Using your tools"

constexpr std::string_view kGuideHead =
    "# Using your tools\n - Use only tools present in the current API tool list. Tool availability "
    "is scoped to this Run and may differ between Sessions.";

struct GuideLine {
  std::string_view tool;
  std::string_view line;
};

constexpr std::array<GuideLine, 6> kGuideToolLines{{
    {"Read", "\n  - To read files use Read instead of cat, head, tail, or sed"},
    {"Edit", "\n  - To edit files use Edit instead of sed or awk"},
    {"Write", "\n  - To create files use Write instead of cat with heredoc or echo redirection"},
    {"CodeMap", "\n  - Use CodeMap to outline definitions in a source file or a group of files."},
    {"FindSymbol", "\n  - Use FindSymbol to locate named definitions across files."},
    {"Bash", "\n  - Use Bash for workspace searches, builds, tests and Git commands."},
}};

constexpr std::string_view kGuideTaskCreate =
    "\n - Break down and manage your work with the TaskCreate tool. These tools are helpful for "
    "planning your work and helping the user track your progress. Mark each task as completed as "
    "soon as you are done with the task. Do not batch up multiple tasks before marking them as "
    "completed.";
constexpr std::string_view kGuideTodoWrite =
    "\n - Break down and manage your work with TodoWrite. Mark each item completed as soon as it "
    "is done; do not batch status updates.";
constexpr std::string_view kGuideParallel =
    "\n - You can call multiple tools in one response. Run independent calls in parallel; keep "
    "dependent calls sequential.";

// ---------------------------------------------------------------------------
// "# Deferred tools"

constexpr std::string_view kDeferredToolsHead =
    "# Deferred tools\n"
    "The tools listed below are available but not in your tool list. To use one, first call "
    "ToolSearch with \"select:<name>\" (or by keyword) to fetch its schema, then call it through "
    "CallTool with its exact name and arguments.\n";

constexpr std::string_view kPromptOverridePrefix = "QUILLMARKS_PROMPT_OVERRIDE_";

// ---------------------------------------------------------------------------
// "# Knowledge Graph"

constexpr std::array<std::string_view, 7> kGraphTools{
    "KgRecall", "KgContext", "KgRemember", "TaskCreate", "TaskList", "TaskGet", "TaskUpdate"};

constexpr std::string_view kGraphFullIntro =
    "# Knowledge Graph\n"
    "A persistent knowledge graph (Lodestar) stores your durable memory and the cross-session "
    "task graph. It outlives this session: decisions, user corrections and plan progress recorded "
    "there are visible to future sessions.\n";

constexpr std::string_view kWhenToRecall =
    "When to KgRecall:\n"
    "- The user refers to prior decisions or past work.\n"
    "- Cross-session work continues.\n"
    "- An ambiguous request likely depends on earlier project choices.\n"
    "Skip it for self-contained tasks.";

constexpr std::string_view kLexicalAlgorithm =
    "Lexical retrieval algorithm (mandatory whenever KgRecall is warranted; follow in order):\n"
    "Lodestar retrieval is lexical BM25, with no embeddings and no vector distance. A lexical miss "
    "is no proof of absence, and hits are candidates, not facts.\n"
    "Step 1 SCAN FIRST: inspect the automatically recalled memory lines before querying. The host "
    "tracks node_id values and information gain; `lexical_plan` carries only the semantic choice "
    "fields of its schema.\n"
    "Step 2A ALIAS BRANCH HAS PRIORITY: when an automatic hit shows an exact canonical alias or "
    "code symbol, the first explicit query holds only that term plus the field names the user "
    "asked for, and omits `type`.\n"
    "Step 2B EXACT/HIGH-PRECISION SEED: otherwise make one compact, untyped KgRecall with the "
    "user's exact wording and discriminating field names, without speculative variants.\n"
    "Step 2C RECORD THE PLAN: every normal KgRecall carries `lexical_plan` with schema_version "
    "lexical-query-plan-v3. A seed has one exact or alias variant; if the seed is insufficient, "
    "declare one fixed batch of 2-4 non-exact semantic members. The host runs every declared "
    "member in order within the one tool call, merges by node_id, shows each node body at most "
    "once and returns a stable plan_sha256 and per-variant receipts. `query` is a required legacy "
    "field: v3 runs variants[0] as its anchor and records an audited rewrite when `query` is "
    "stale, so spend no turn repairing it. The run-scoped host ledger owns seen state, so omit "
    "variant_index and seen_node_ids. Query-only and v1/v2 calls remain compatibility paths.\n"
    "Step 3 BOUNDED SEMANTIC NEIGHBORHOOD: only after an insufficient seed, submit 2-4 separate "
    "compact probes together once, never one keyword bag. Choose them across synonym or "
    "paraphrase, Chinese/English alias, abbreviation, old/new name or code identifier, mechanism, "
    "symptom, outcome or nearby implementation, and one broader or narrower concept. For "
    "enumeration at least one probe keeps the user's counted relation while the event noun "
    "varies. The host runs at most four semantic probes per run.\n"
    "Step 3E ENUMERATION REQUIRES COVERAGE: count, exhaustive-list, all/every and negative or "
    "absence questions set intent=`enumeration`. One hit proves existence, never completeness. "
    "Unless the seed returns an authoritative aggregate, submit a 2-4 member batch. When that "
    "batch has candidates the host runs one KgContext re-observation and attaches it as "
    "auto_context in the same tool result; inspect it before concluding. Make no further "
    "KgContext call unless auto_context signals contradiction, supersession, truncation or "
    "missing evidence. The host rejects premature final answers until the obligations commit; a "
    "batch without candidates creates no KgContext obligation.\n"
    "Step 4 MERGE AND VERIFY: judge the hits, deduplicate by node_id across calls and treat "
    "memory as a candidate, not a current fact. Prefer exact aliases and authoritative nodes; use "
    "a valid auto_context, or else KgContext on the best seed.\n"
    "Step 5 GOVERN EVIDENCE AND FRESHNESS: inspect verified_by or evidences links, provenance, "
    "deprecated_by, resolved_by and contradiction signals. Lodestar has no freshness clock: "
    "missing evidence, truncation, supersession, conflict or time-sensitive claims require "
    "checking current code, git, tests or external state.\n"
    "Step 6 STOP OR REPORT UNCERTAINTY: stop once authoritative evidence suffices (for "
    "enumeration, the Step 3E condition is part of sufficiency); otherwise say so. Never infer "
    "absence from lexical misses and never invent a fact.";

constexpr std::string_view kShortRetrievalRules =
    "Lexical retrieval algorithm for the currently available KgRecall tool:\n"
    "- Retrieval is lexical BM25 only: a miss is no proof of absence, and hits are candidates, "
    "not facts.\n"
    "- Start with one compact, untyped exact or canonical-alias seed; if it is insufficient, "
    "submit one fixed lexical-query-plan-v3 semantic_expansion batch of 2-4 separate compact "
    "probes, never a keyword bag.\n"
    "- Deduplicate by node_id and check evidence, freshness, supersession and current code, tests "
    "or external state before treating a hit as current; report uncertainty rather than invent a "
    "fact.";

constexpr std::string_view kContextParagraph =
    "Use KgContext only with a node_id already supplied by an authoritative Lodestar result or "
    "task packet. Inspect the node text, the bounded graph, evidence, freshness, supersession, "
    "contradiction and truncation signals. A graph edge or a remembered statement alone does not "
    "prove current reality, so check time-sensitive claims against code, tests or external "
    "state.";

constexpr std::string_view kTaskAlgorithm =
    "Persistent task control-plane algorithm:\n"
    "- Lodestar is the workflow source of truth; TaskStore, transcript summaries, startup text "
    "and Markdown are projections. Refresh with TaskList.\n"
    "- ACTIVATE: for a multi-phase task, one likely to cross compaction or restart, or one that "
    "asks to keep state, create exactly one persistent anchor with TaskCreate before the first "
    "phase ends. Its result must carry a `kg-*` id and `persisted: true`; claim it at once with "
    "TaskUpdate `status: in_progress`. Create no duplicate anchors later.\n"
    "- SELECT: only a `kg-*` leaf with `kg_status` `open`, `readiness` `ready` and no "
    "`claimed_by`; never work another identity's task.\n"
    "- CLAIM: TaskUpdate `status: in_progress` before work; the host injects the lease identity; "
    "success returns a bounded `task_packet`.\n"
    "- RECOVER: read the packet first (parent objective, dependencies, claim state, evidence "
    "links, truncation diagnostics, continuations). `KgTaskPacketUnavailable` fails the claim "
    "closed and normally releases the lease, so refresh TaskList and retry; on "
    "`task_packet_unavailable` from TaskGet stop and retry TaskGet. A title or summary is not "
    "enough.\n"
    "- EXPERIENCE: a claim or TaskGet recovery may return an `experience_packet` from verified "
    "completed tasks; inspect it before work. It is one bounded exact lexical probe.\n"
    "- LEXICAL EXPANSION: Lodestar has no vectors; if the packet is insufficient, infer 2-4 "
    "compact semantic variants and declare them once in lexical-query-plan-v3; the host runs the "
    "batch and deduplicates node ids.\n"
    "- WORK: keep the `kg-*` id through tools, compaction and resume; after compaction or restart "
    "run TaskList and TaskGet again.\n"
    "- CLOSE: every claimed task ends with TaskUpdate `completed` plus a verified `conclusion`, or "
    "`failed` plus evidence; include `acts_on`, `uses`, `produces` when known. Never use "
    "`deleted`, and never leave finished work claimed or open.\n"
    "- CONTINUE: inspect the returned frontier; dependencies unlock only from `completed`, never "
    "from `failed`; terminal tasks keep kind `task` and stay readable through TaskGet.";

constexpr std::string_view kWhenToRemember =
    "When to KgRemember:\n"
    "- A decision was made and confirmed.\n"
    "- The user corrected you: record the rule and why.\n"
    "- A non-obvious project fact.\n"
    "Keep entries short and structured; never store transient task chatter or raw logs.";

constexpr std::string_view kDivisionOfLabor =
    "Division of labor: KgRemember holds short atomic facts; long narratives go into a memory "
    "markdown file (see \"# Memory\"), which is imported into the same graph and recalled the "
    "same way, so never store the same content both ways.";

// Pieces of the fitted section.
constexpr std::string_view kFittedHead =
    "# Knowledge Graph\nA persistent Lodestar store exposes only the durable-memory and task "
    "operations present in the current API tool list.\n";
constexpr std::string_view kFittedRecall =
    "\nUse KgRecall when prior decisions, cross-session work, or ambiguous project choices "
    "matter.\n\n";
constexpr std::string_view kFittedTaskRules =
    "Persistent task control-plane rules for the currently available task tools:\n- Lodestar is "
    "the workflow source of truth; task summaries and transcript text are projections, not "
    "authoritative live state.";
constexpr std::string_view kFittedTaskCreate =
    "- Use TaskCreate once for a durable multi-phase lifecycle anchor; require a persisted kg-* "
    "id instead of treating an in-session fallback as equivalent.\n";
constexpr std::string_view kFittedTaskList =
    "- Use TaskList to refresh the live frontier; select only an open, ready, unclaimed leaf.\n";
constexpr std::string_view kFittedTaskGet =
    "- Use TaskGet to recover the authoritative task packet after compaction/restart or whenever "
    "a compact summary is insufficient.\n";
constexpr std::string_view kFittedTaskUpdate =
    "- Use TaskUpdate status=in_progress to claim before work, and close every claimed task with "
    "completed/failed plus verified evidence and a concise conclusion.\n";
constexpr std::string_view kFittedLexicalExpansion =
    "- LEXICAL EXPANSION: if the exact experience packet is insufficient, declare 2-4 separate "
    "compact semantic variants once in lexical-query-plan-v3; the host executes the fixed batch "
    "and deduplicates node ids.\n";
constexpr std::string_view kFittedRemember =
    "\n\nUse KgRemember only for short atomic confirmed decisions, user corrections, preferences, "
    "or non-obvious project facts. Never store transient task chatter or duplicate a long-form "
    "memory markdown file.";

std::string fullGraphSection() {
  constexpr std::array<std::string_view, 4> kLaterBlocks{kLexicalAlgorithm, kTaskAlgorithm,
                                                        kWhenToRemember, kDivisionOfLabor};
  std::string out;
  std::size_t size = kGraphFullIntro.size() + 1 + kWhenToRecall.size();
  for (std::string_view block : kLaterBlocks) size += 2 + block.size();
  out.reserve(size);
  // The introduction ends with its line feed; one more makes the blank line.
  out.append(kGraphFullIntro);
  out.push_back('\n');
  out.append(kWhenToRecall);
  for (std::string_view block : kLaterBlocks) {
    out.append("\n\n");
    out.append(block);
  }
  return out;
}

}  // namespace

std::string oneLineDescription(std::string_view description) {
  constexpr std::size_t kMaxBytes = 120;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
  std::string out;
  out.reserve(std::min(description.size(), kMaxBytes + kEllipsis.size()));
  bool pendingSpace = false;
  for (char c : description) {
    if (isDescriptionSpace(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out.push_back(' ');
      pendingSpace = false;
    }
    out.push_back(c);
  }
  if (out.empty()) return "(no description)";
  if (out.size() > kMaxBytes) {
    std::size_t cut = kMaxBytes;
    while (cut > 0 && isContinuationByte(out[cut])) --cut;
    out.resize(cut);
    out.append(kEllipsis);
  }
  return out;
}

std::string writeUsingToolsGuide(std::span<const std::string_view> toolNames) {
  if (toolNames.empty()) return {};
  std::string out(kGuideHead);
  for (const GuideLine& entry : kGuideToolLines) {
    if (hasName(toolNames, entry.tool)) out.append(entry.line);
  }
  if (hasName(toolNames, "TaskCreate")) {
    out.append(kGuideTaskCreate);
  } else if (hasName(toolNames, "TodoWrite")) {
    out.append(kGuideTodoWrite);
  }
  if (toolNames.size() > 1) out.append(kGuideParallel);
  return out;
}

std::string writeDeferredToolsSection(std::span<const DeferredTool> tools) {
  if (tools.empty()) return {};
  std::string out(kDeferredToolsHead);
  for (const DeferredTool& tool : tools) {
    out.append("\n- ");
    out.append(tool.name);
    out.append(" \u2014 ");
    out.append(oneLineDescription(tool.description));
  }
  return out;
}

std::optional<std::string> readPromptOverride(std::string_view key) {
  std::string name(kPromptOverridePrefix);
  name.append(key);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view encoded(value);
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  auto decoded = model_http::decodeBase64(encoded);
  if (!decoded || decoded->empty()) return std::nullopt;
  return decoded;
}

std::string writeKnowledgeGraphSection(std::span<const std::string_view> toolNames, bool enabled) {
  if (!enabled) return {};
  std::array<bool, kGraphTools.size()> present{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < kGraphTools.size(); ++i) {
    present[i] = hasName(toolNames, kGraphTools[i]);
    if (present[i]) ++count;
  }
  if (count == kGraphTools.size()) return fullGraphSection();
  if (count == 0) return {};

  const bool recall = present[0], context = present[1], remember = present[2];
  const bool taskCreate = present[3], taskList = present[4], taskGet = present[5],
             taskUpdate = present[6];
  std::string out(kFittedHead);
  if (recall) {
    out.append(kFittedRecall);
    out.append(context ? kLexicalAlgorithm : kShortRetrievalRules);
  } else if (context) {
    out.push_back('\n');
    out.append(kContextParagraph);
  }
  if (taskCreate || taskList || taskGet || taskUpdate) {
    out.append("\n\n");
    if (taskCreate && taskList && taskGet && taskUpdate) {
      out.append(kTaskAlgorithm);
    } else {
      out.append(kFittedTaskRules);
      out.push_back('\n');
      if (taskCreate) out.append(kFittedTaskCreate);
      if (taskList) out.append(kFittedTaskList);
      if (taskGet) out.append(kFittedTaskGet);
      if (taskUpdate) {
        out.append(kFittedTaskUpdate);
        if (recall) out.append(kFittedLexicalExpansion);
      }
    }
  }
  if (remember) out.append(kFittedRemember);
  return out;
}

std::optional<std::string> replaceSection(std::string_view prompt, std::string_view heading,
                                          std::string_view expectedFirstLine,
                                          std::string_view newText) {
  constexpr std::string_view kBlankLine = "\n\n";
  const std::size_t found = prompt.find(heading);
  if (found == std::string_view::npos) return std::nullopt;
  std::size_t start = found;
  const std::size_t bodyStart = start + heading.size();
  if (!prompt.substr(bodyStart).starts_with(expectedFirstLine)) return std::nullopt;
  std::size_t end = prompt.find("\n\n# ", bodyStart);
  if (end == std::string_view::npos) end = prompt.size();
  if (prompt.substr(start, end - start) == newText) return std::nullopt;
  if (newText.empty()) {
    if (start >= 2 && prompt.substr(start - 2, 2) == kBlankLine) {
      start -= 2;
    } else if (prompt.substr(end, 2) == kBlankLine) {
      end += 2;
    }
  }
  std::string out;
  out.reserve(start + newText.size() + (prompt.size() - end));
  out.append(prompt.substr(0, start));
  out.append(newText);
  out.append(prompt.substr(end));
  return out;
}

}  // namespace varnell::prompt::sections
