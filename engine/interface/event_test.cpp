#include "engine/interface/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/text.hpp"

namespace {

using namespace varnell::event;
using namespace std::string_view_literals;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

template <class T>
CoreEvent ev(T value) {
  return CoreEvent{std::move(value)};
}

Locator ws(std::string path) { return Locator{LocatorKind::workspace_path, std::move(path)}; }
Locator absPath(std::string path) { return Locator{LocatorKind::absolute_path, std::move(path)}; }
Locator uri(std::string value) { return Locator{LocatorKind::uri, std::move(value)}; }

struct Case {
  const char* label;
  CoreEvent event;
  std::string_view expected;
};

std::vector<Case> cases() {
  std::vector<Case> c;

  // ---- texts
  c.push_back({"stream_done", ev(StreamDone{}), R"({"stream_done":{}})"});
  c.push_back({"text chunk", ev(TextChunk{"hi"}), R"({"text_chunk":"hi"})"});
  c.push_back({"empty text chunk", ev(TextChunk{""}), R"({"text_chunk":""})"});
  c.push_back({"escapes; non-ASCII kept",
               ev(ThinkingChunk{"q\"b\\s/\n\t\r\x01\x1f\x7f é😀"}),
               R"({"thinking_chunk":"q\"b\\s/\n\t\r\u0001\u001f)" "\x7f" R"( é😀"})"});
  c.push_back({"invalid byte: byte array", ev(TextChunk{"h\xFFi"}),
               R"({"text_chunk":[104,255,105]})"});
  c.push_back({"cut sequence: byte array", ev(ThinkingChunk{"\xE2\x82"}),
               R"({"thinking_chunk":[226,130]})"});
  c.push_back({"surrogate: byte array", ev(TextChunk{"\xED\xA0\x80"}),
               R"({"text_chunk":[237,160,128]})"});
  c.push_back({"overlong: byte array", ev(TextChunk{"\xC0\xAF"}),
               R"({"text_chunk":[192,175]})"});
  c.push_back({"above U+10FFFF: byte array", ev(TextChunk{"\xF4\x90\x80\x80"}),
               R"({"text_chunk":[244,144,128,128]})"});
  c.push_back({"quote and NUL with a bad byte: bytes, no escapes",
               ev(TextChunk{std::string("\"\0\x80", 3)}), R"({"text_chunk":[34,0,128]})"});

  // ---- segments
  c.push_back({"output_segment_begin", ev(OutputSegmentBegin{1, 2, 3}),
               R"({"output_segment_begin":{"index":1,"turn":2,"group":3}})"});
  c.push_back(
      {"output_segment_end maxima",
       ev(OutputSegmentEnd{kU32Max, 0, 7, SegmentDisposition::final, kU64Max}),
       R"({"output_segment_end":{"index":4294967295,"turn":0,"group":7,"disposition":"final","bytes":18446744073709551615}})"});
  c.push_back(
      {"output_segment_end discarded",
       ev(OutputSegmentEnd{0, 1, 0, SegmentDisposition::discarded, 0}),
       R"({"output_segment_end":{"index":0,"turn":1,"group":0,"disposition":"discarded","bytes":0}})"});
  c.push_back({"thinking_discarded", ev(ThinkingDiscarded{0, 1, 2, 42}),
               R"({"thinking_discarded":{"index":0,"turn":1,"group":2,"bytes":42}})"});

  // ---- tools
  c.push_back({"tool_start", ev(ToolStart{"toolu_1", "Bash", R"({"command":"ls"})"}),
               R"({"tool_start":{"id":"toolu_1","name":"Bash","input":"{\"command\":\"ls\"}"}})"});
  c.push_back({"tool_progress", ev(ToolProgress{"t", "line 1\nline 2"}),
               R"({"tool_progress":{"id":"t","text":"line 1\nline 2"}})"});
  c.push_back({"progress", ev(Progress{3, "Read", "{}", 9}),
               R"({"progress":{"turn":3,"tool_name":"Read","tool_input":"{}","tool_calls":9}})"});
  c.push_back(
      {"tool_result without refs",
       ev(ToolResult{.id = "t1", .name = "Read", .input = "{}", .content = "ok", .elapsedMs = 12}),
       R"({"tool_result":{"id":"t1","name":"Read","input":"{}","content":"ok","is_error":false,"elapsed_ms":12,"file_refs":null}})"});
  c.push_back(
      {"tool_result with an empty ref list",
       ev(ToolResult{.id = "t1", .name = "Read", .fileRefs = std::vector<FileRef>{}}),
       R"({"tool_result":{"id":"t1","name":"Read","input":"","content":"","is_error":false,"elapsed_ms":0,"file_refs":[]}})"});
  c.push_back(
      {"tool_result with refs of every locator kind",
       ev(ToolResult{
           .id = "t2",
           .name = "Grep",
           .isError = true,
           .elapsedMs = kU64Max,
           .fileRefs = std::vector<FileRef>{
               {ws("src/a.c"), "a.c", "file", std::nullopt},
               {absPath("/tmp/b.c"), "b", "symbol", Range{{1, 2}, {kU32Max, 4}}},
               {uri("https://example.com/x?y=\"1\""), "doc", "link", std::nullopt},
           }}),
       R"({"tool_result":{"id":"t2","name":"Grep","input":"","content":"","is_error":true,"elapsed_ms":18446744073709551615,"file_refs":[{"locator":{"workspace_path":"src/a.c"},"title":"a.c","kind":"file","range":null},{"locator":{"absolute_path":"/tmp/b.c"},"title":"b","kind":"symbol","range":{"start":{"line":1,"column":2},"end":{"line":4294967295,"column":4}}},{"locator":{"uri":"https://example.com/x?y=\"1\""},"title":"doc","kind":"link","range":null}]}})"});
  c.push_back(
      {"bad bytes inside nested members",
       ev(ToolResult{.id = "t3",
                     .name = "Read",
                     .content = "\xC3",
                     .fileRefs = std::vector<FileRef>{{ws("a\xFF"), "t\x80", "file", std::nullopt}}}),
       R"({"tool_result":{"id":"t3","name":"Read","input":"","content":[195],"is_error":false,"elapsed_ms":0,"file_refs":[{"locator":{"workspace_path":[97,255]},"title":[116,128],"kind":"file","range":null}]}})"});

  // ---- file changes
  c.push_back(
      {"file_changes: a move and an edit",
       ev(FileChanges{
           .id = "fc",
           .name = "Edit",
           .changes =
               {
                   Change{.locator = ws("new/name.txt"),
                          .fromLocator = ws("old/name.txt"),
                          .kind = ChangeKind::moved,
                          .status = ChangeStatus::applied,
                          .tool = "Move",
                          .toolUseId = "tu1",
                          .agentDepth = 0,
                          .beforeBytes = 10,
                          .afterBytes = 10,
                          .diffComplete = true},
                   Change{.locator = absPath("/w/a.txt"),
                          .kind = ChangeKind::modified,
                          .status = ChangeStatus::partial,
                          .tool = "Edit",
                          .toolUseId = "tu2",
                          .agentDepth = 255,
                          .beforeBytes = 0,
                          .afterBytes = kU64Max,
                          .unifiedDiff = "@@ -1 +1 @@\n-a\n+b\n",
                          .diffComplete = false},
               },
           .overflow = true,
           .lost = false}),
       R"({"file_changes":{"id":"fc","name":"Edit","changes":[{"locator":{"workspace_path":"new/name.txt"},"from_locator":{"workspace_path":"old/name.txt"},"kind":"moved","status":"applied","tool":"Move","tool_use_id":"tu1","agent_depth":0,"before_bytes":10,"after_bytes":10,"unified_diff":null,"diff_complete":true},{"locator":{"absolute_path":"/w/a.txt"},"from_locator":null,"kind":"modified","status":"partial","tool":"Edit","tool_use_id":"tu2","agent_depth":255,"before_bytes":0,"after_bytes":18446744073709551615,"unified_diff":"@@ -1 +1 @@\n-a\n+b\n","diff_complete":false}],"overflow":true,"lost":false}})"});
  c.push_back(
      {"file_changes: deleted, no list",
       ev(FileChanges{.id = "", .name = "Write", .changes = {}, .overflow = false, .lost = true}),
       R"({"file_changes":{"id":"","name":"Write","changes":[],"overflow":false,"lost":true}})"});
  c.push_back(
      {"file_changes: created via uri, rejected, empty diff",
       ev(FileChanges{.id = "x",
                      .name = "Write",
                      .changes = {Change{.locator = uri("file:///a"),
                                         .kind = ChangeKind::created,
                                         .status = ChangeStatus::rejected,
                                         .unifiedDiff = ""}}}),
       R"({"file_changes":{"id":"x","name":"Write","changes":[{"locator":{"uri":"file:///a"},"from_locator":null,"kind":"created","status":"rejected","tool":"","tool_use_id":"","agent_depth":0,"before_bytes":0,"after_bytes":0,"unified_diff":"","diff_complete":false}],"overflow":false,"lost":false}})"});

  // ---- counters
  c.push_back(
      {"usage", ev(Usage{1, 2, 3, kU64Max}),
       R"({"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":18446744073709551615}})"});
  c.push_back(
      {"context_warning", ev(ContextWarning{150000, 140000, 160000, 190000, "warning"}),
       R"({"context_warning":{"current_tokens":150000,"warning_threshold":140000,"auto_compact_threshold":160000,"blocking_limit":190000,"level":"warning"}})"});
  c.push_back(
      {"auto_compact", ev(AutoCompact{12, 4, 180000, 40000, "auto"}),
       R"({"auto_compact":{"dropped":12,"kept":4,"before_tokens":180000,"after_tokens":40000,"cause":"auto"}})"});
  c.push_back({"retry_notice", ev(RetryNotice{2, 10, 4000}),
               R"({"retry_notice":{"attempt":2,"max":10,"delay_ms":4000}})"});
  c.push_back(
      {"input_adopted maxima", ev(InputAdopted{kU64Max, kU32Max, 7}),
       R"({"input_adopted":{"input_id":18446744073709551615,"sequence":4294967295,"turn":7}})"});

  // ---- run state
  c.push_back(
      {"run_state with tools in flight",
       ev(RunState{42, 3, RunPhase::executing_tools, 2, 5, {{"c1", "Bash"}, {"c2", "Read"}}}),
       R"({"run_state":{"run_id":42,"transition_seq":3,"phase":"executing_tools","turn":2,"tool_calls":5,"in_flight_tools":[{"tool_call_id":"c1","name":"Bash"},{"tool_call_id":"c2","name":"Read"}]}})"});
  c.push_back(
      {"run_state final, empty list",
       ev(RunState{1, kU64Max, RunPhase::poisoned, 0, 0, {}}),
       R"({"run_state":{"run_id":1,"transition_seq":18446744073709551615,"phase":"poisoned","turn":0,"tool_calls":0,"in_flight_tools":[]}})"});

  // ---- model errors
  c.push_back(
      {"model_error with every optional absent",
       ev(ModelError{.runId = 9,
                     .category = ErrorCategory::unknown,
                     .message = "The model request failed without further detail.",
                     .retry = RetryClass::unknown,
                     .attempts = 1}),
       R"({"model_error":{"run_id":9,"category":"unknown","context_window":null,"code":null,"type":null,"message":"The model request failed without further detail.","http_status":null,"request_id":null,"retry":"unknown","retry_after_ms":null,"attempts":1,"truncated":false}})"});
  c.push_back(
      {"model_error with every optional present",
       ev(ModelError{.runId = kU64Max,
                     .category = ErrorCategory::context_window,
                     .contextWindow =
                         ContextWindow{WindowOrigin::provider, 210000, 200000,
                                       CompactionOutcome::insufficient,
                                       ServerLimit{200000, ServerLimitKind::input}},
                     .code = "context_length_exceeded",
                     .type = "invalid_request_error",
                     .message = "prompt is too long",
                     .httpStatus = 400,
                     .requestId = "req_01",
                     .retry = RetryClass::not_retryable,
                     .retryAfterMs = 0,
                     .attempts = 3,
                     .truncated = true}),
       R"({"model_error":{"run_id":18446744073709551615,"category":"context_window","context_window":{"origin":"provider","estimated_input_tokens":210000,"blocking_limit":200000,"compaction":"insufficient","server_limit":{"tokens":200000,"kind":"input"}},"code":"context_length_exceeded","type":"invalid_request_error","message":"prompt is too long","http_status":400,"request_id":"req_01","retry":"not_retryable","retry_after_ms":0,"attempts":3,"truncated":true}})"});
  c.push_back(
      {"model_error: local window without server limit, u16 max status",
       ev(ModelError{.runId = 2,
                     .category = ErrorCategory::rate_limited,
                     .contextWindow = ContextWindow{WindowOrigin::local, 5, 4,
                                                    CompactionOutcome::no_history, std::nullopt},
                     .type = "",
                     .message = "slow \"down\"",
                     .httpStatus = 65535,
                     .retry = RetryClass::retryable,
                     .retryAfterMs = kU64Max,
                     .attempts = kU32Max}),
       R"({"model_error":{"run_id":2,"category":"rate_limited","context_window":{"origin":"local","estimated_input_tokens":5,"blocking_limit":4,"compaction":"no_history","server_limit":null},"code":null,"type":"","message":"slow \"down\"","http_status":65535,"request_id":null,"retry":"retryable","retry_after_ms":18446744073709551615,"attempts":4294967295,"truncated":false}})"});

  // ---- permissions
  c.push_back(
      {"permission_provenance with every optional present",
       ev(PermissionProvenance{
           .decision = PermissionDecision::allow,
           .source = PermissionSource::callback,
           .matchedRuleId = "rule-7",
           .sessionId = "0123456789abcdef01234567",
           .runId = 5,
           .toolCallId = "call_1",
           .requestId = "req_9",
           .tool = {ToolNamespace::mcp, "mcp__git__status", "git"},
           .canonicalArgumentsDigest = "sha256:ab",
           .policyGeneration = kU64Max,
           .usedSessionRule = true,
           .callbackOutcome = CallbackOutcome::answered,
           .response = PermissionResponse::allow_session}),
       R"({"permission_provenance":{"decision":"allow","source":"callback","matched_rule_id":"rule-7","session_id":"0123456789abcdef01234567","run_id":5,"tool_call_id":"call_1","request_id":"req_9","tool":{"namespace":"mcp","name":"mcp__git__status","binding":"git"},"canonical_arguments_digest":"sha256:ab","policy_generation":18446744073709551615,"used_session_rule":true,"callback_outcome":"answered","response":"allow_session"}})"});
  c.push_back(
      {"permission_provenance with every optional absent",
       ev(PermissionProvenance{.decision = PermissionDecision::deny,
                               .source = PermissionSource::core_safety,
                               .sessionId = "s",
                               .runId = 1,
                               .toolCallId = "c",
                               .tool = {ToolNamespace::builtin, "Bash", ""},
                               .canonicalArgumentsDigest = "d"}),
       R"({"permission_provenance":{"decision":"deny","source":"core_safety","matched_rule_id":null,"session_id":"s","run_id":1,"tool_call_id":"c","request_id":null,"tool":{"namespace":"builtin","name":"Bash","binding":""},"canonical_arguments_digest":"d","policy_generation":0,"used_session_rule":false,"callback_outcome":null,"response":null}})"});
  c.push_back(
      {"permission_provenance ask from host tool",
       ev(PermissionProvenance{.decision = PermissionDecision::ask,
                               .source = PermissionSource::mode_fallback,
                               .sessionId = "s",
                               .runId = 1,
                               .toolCallId = "c",
                               .tool = {ToolNamespace::host, "Deploy", "ci"},
                               .canonicalArgumentsDigest = "d",
                               .callbackOutcome = CallbackOutcome::contract_failure,
                               .response = PermissionResponse::deny_once}),
       R"({"permission_provenance":{"decision":"ask","source":"mode_fallback","matched_rule_id":null,"session_id":"s","run_id":1,"tool_call_id":"c","request_id":null,"tool":{"namespace":"host","name":"Deploy","binding":"ci"},"canonical_arguments_digest":"d","policy_generation":0,"used_session_rule":false,"callback_outcome":"contract_failure","response":"deny_once"}})"});

  // ---- manifest and goal
  c.push_back(
      {"prompt_manifest with i64 extremes",
       ev(PromptManifest{"abc",
                         {{"core", kI64Min, SectionOrigin::kernel, SectionClass::locked, "s1"},
                          {"host.rules", kI64Max, SectionOrigin::host, SectionClass::generated,
                           "s2"}}}),
       R"({"prompt_manifest":{"sha256":"abc","sections":[{"id":"core","order":-9223372036854775808,"origin":"kernel","class":"locked","sha256":"s1"},{"id":"host.rules","order":9223372036854775807,"origin":"host","class":"generated","sha256":"s2"}]}})"});
  c.push_back({"prompt_manifest without sections", ev(PromptManifest{"", {}}),
               R"({"prompt_manifest":{"sha256":"","sections":[]}})"});
  c.push_back(
      {"goal_updated without budget, negative time",
       ev(GoalUpdated{"g1", "ship it", GoalStatus::usage_limited, std::nullopt, 100, 2500, -1,
                      1700000000000}),
       R"({"goal_updated":{"id":"g1","objective":"ship it","status":"usage_limited","token_budget":null,"tokens_used":100,"time_used_ms":2500,"created_at_ms":-1,"updated_at_ms":1700000000000}})"});
  c.push_back(
      {"goal_updated with a zero budget",
       ev(GoalUpdated{"g2", "", GoalStatus::complete, 0, 0, 0, kI64Min, 0}),
       R"({"goal_updated":{"id":"g2","objective":"","status":"complete","token_budget":0,"tokens_used":0,"time_used_ms":0,"created_at_ms":-9223372036854775808,"updated_at_ms":0}})"});
  return c;
}

TEST(EventJson, EveryKindWritesItsExactText) {
  std::vector<bool> kindSeen(21, false);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    kindSeen[static_cast<std::size_t>(c.event.kind())] = true;

    auto json = toJson(c.event);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.expected);

    // The owned copy is the same text: nothing the writer emits needs mending.
    auto owned = toOwnedJson(c.event);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, c.expected);

    // Appending goes after what the buffer already holds.
    varnell::text::Buffer buffer;
    buffer.appendSlice("x");
    writeJson(c.event, buffer);
    EXPECT_EQ(buffer.view(), "x" + std::string(c.expected));
  }
  for (std::size_t k = 0; k < kindSeen.size(); ++k) {
    EXPECT_TRUE(kindSeen[k]) << "no case for kind " << name(static_cast<Kind>(k));
  }
}

TEST(EventJson, KindCodesAndNames) {
  const std::vector<std::string_view> expected = {
      "text_chunk",     "thinking_chunk", "output_segment_begin", "output_segment_end",
      "thinking_discarded", "tool_start", "tool_progress",        "progress",
      "tool_result",    "file_changes",   "usage",                "context_warning",
      "auto_compact",   "retry_notice",   "input_adopted",        "run_state",
      "model_error",    "permission_provenance", "prompt_manifest", "goal_updated",
      "stream_done"};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(name(static_cast<Kind>(k)), expected[k]) << k;
  }
  EXPECT_EQ(ev(StreamDone{}).kind(), Kind::stream_done);
  EXPECT_EQ(ev(TextChunk{}).kind(), Kind::text_chunk);
  EXPECT_EQ(ev(ModelError{}).kind(), Kind::model_error);
}

// The codes of the fixed sets are kept by callers (the run phase is stored as
// a 4-bit code), so each text must sit at its code.
template <class E>
std::vector<std::string_view> namesOf(std::size_t count) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(name(static_cast<E>(i)));
  return out;
}

TEST(EventJson, FixedSetsInCodeOrder) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(namesOf<SegmentDisposition>(5),
            (V{"commentary", "final", "continued", "partial", "discarded"}));
  EXPECT_EQ(namesOf<LocatorKind>(3), (V{"workspace_path", "absolute_path", "uri"}));
  EXPECT_EQ(namesOf<ChangeKind>(4), (V{"created", "modified", "deleted", "moved"}));
  EXPECT_EQ(namesOf<ChangeStatus>(5),
            (V{"applied", "no_change", "failed", "rejected", "partial"}));
  EXPECT_EQ(namesOf<RunPhase>(11),
            (V{"starting", "generating", "executing_tools", "waiting_ui", "retrying",
               "compacting", "finalizing", "completed", "failed", "aborted", "poisoned"}));
  EXPECT_EQ(namesOf<ErrorCategory>(14),
            (V{"authentication", "permission", "payment_required", "not_found",
               "invalid_request", "context_window", "rate_limited", "overloaded", "server_error",
               "timeout", "connection", "stream_interrupted", "output_limit", "unknown"}));
  EXPECT_EQ(namesOf<WindowOrigin>(2), (V{"local", "provider"}));
  EXPECT_EQ(namesOf<CompactionOutcome>(3), (V{"no_history", "insufficient", "not_evaluated"}));
  EXPECT_EQ(namesOf<ServerLimitKind>(3), (V{"input", "total", "unspecified"}));
  EXPECT_EQ(namesOf<RetryClass>(3), (V{"retryable", "not_retryable", "unknown"}));
  EXPECT_EQ(namesOf<PermissionDecision>(3), (V{"deny", "ask", "allow"}));
  EXPECT_EQ(namesOf<PermissionSource>(10),
            (V{"core_safety", "active_skill", "explicit_deny", "session_deny", "explicit_ask",
               "explicit_allow", "session_allow", "builtin_classification", "mode_fallback",
               "callback"}));
  EXPECT_EQ(namesOf<ToolNamespace>(3), (V{"builtin", "host", "mcp"}));
  EXPECT_EQ(namesOf<CallbackOutcome>(4),
            (V{"answered", "user_cancelled", "unavailable", "contract_failure"}));
  EXPECT_EQ(namesOf<PermissionResponse>(4),
            (V{"deny_once", "deny_session", "allow_once", "allow_session"}));
  EXPECT_EQ(namesOf<SectionOrigin>(2), (V{"kernel", "host"}));
  EXPECT_EQ(namesOf<SectionClass>(4), (V{"locked", "replaceable", "removable", "generated"}));
  EXPECT_EQ(namesOf<GoalStatus>(6), (V{"active", "paused", "blocked", "usage_limited",
                                       "budget_limited", "complete"}));
}

TEST(EventJsonDeathTest, ValueOutsideItsSetStopsTheProcess) {
  RunState state;
  state.phase = static_cast<RunPhase>(11);
  const CoreEvent event = ev(std::move(state));
  EXPECT_DEATH((void)toJson(event), "outside its fixed set");
  EXPECT_DEATH((void)name(static_cast<Kind>(21)), "outside its fixed set");
}

// ------------------------------------------------------------ dupeUtf8Lossy

TEST(TextDupeUtf8Lossy, ReplacesEachBadByteAndKeepsTheRest) {
  using varnell::text::dupeUtf8Lossy;
  struct LossyCase {
    std::string_view in;
    std::string_view out;
  };
  const LossyCase table[] = {
      {""sv, ""sv},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80"sv, "plain \xC3\xA9 \xF0\x9F\x98\x80"sv},
      {"nul\0inside"sv, "nul\0inside"sv},
      {"a\xFF" "b"sv, "a\xEF\xBF\xBD" "b"sv},
      {"\x80"sv, "\xEF\xBF\xBD"sv},
      // A cut three-byte sequence: one replacement per byte.
      {"\xE2\x82"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"\xE2\x82x"sv, "\xEF\xBF\xBD\xEF\xBF\xBDx"sv},
      // Surrogate, overlong and beyond U+10FFFF are refused byte by byte.
      {"\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"\xC0\xAF"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"\xF4\x90\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      // A lead byte followed by a good sequence loses only itself.
      {"\xE2\xC3\xA9"sv, "\xEF\xBF\xBD\xC3\xA9"sv},
      {"ok\xC3\xA9\xC3"sv, "ok\xC3\xA9\xEF\xBF\xBD"sv},
      {"\xF0\x9F\x98" "A"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A"sv},
      // An existing U+FFFD is kept as it is.
      {"\xEF\xBF\xBD"sv, "\xEF\xBF\xBD"sv},
  };
  for (const LossyCase& c : table) {
    auto got = dupeUtf8Lossy(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.out) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
