// Small writers for pieces of the system prompt and of reminders: one-line
// tool and skill descriptions, the "# Using your tools" and "# Knowledge Graph"
// sections, and the in-place replacement of an engine-written section.
//
// All of them but the override reader are pure: no state, no locks, no
// configuration. They return
// new texts owned by the caller; an allocation failure throws std::bad_alloc
// and hands out nothing partial. Tool names are compared byte for byte
// (case-sensitive, whole name).
//
// The date sentence (writeTodayDate) lives with the run input code in
// engine/interface/run_input.hpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnell::prompt::sections {

// The description on one line: every run of space, tab, line feed and
// carriage return becomes one space, leading whitespace is dropped and a
// trailing space removed. "(no description)" when nothing is left. A result
// longer than 120 bytes is cut at byte 120 (moved back to the start of a
// character cut in two) and followed by "…"; at most 123 bytes.
std::string oneLineDescription(std::string_view description);

// The "# Using your tools" section for exactly these tools, without a final
// line feed; empty when there are no names.
std::string writeUsingToolsGuide(std::span<const std::string_view> toolNames);

// The "# Knowledge Graph" section fitted to the knowledge-graph tools
// (KgRecall, KgContext, KgRemember) and task tools (TaskCreate, TaskList,
// TaskGet, TaskUpdate) among the names: the full section when all seven are
// present, empty when none is or when `enabled` is false. A non-empty result
// begins "# Knowledge Graph\nA persistent " and holds no "\n\n# ".
std::string writeKnowledgeGraphSection(std::span<const std::string_view> toolNames, bool enabled);

// One deferred tool of the "# Deferred tools" section.
struct DeferredTool {
  std::string_view name;
  std::string_view description;
};

// The "# Deferred tools" section: a fixed explanation of how to reach the
// tools through ToolSearch and CallTool (ending with a line feed), then per
// tool, in the given order, "\n- ", its name, " — " and its description on
// one line. Empty when no tool is given.
std::string writeDeferredToolsSection(std::span<const DeferredTool> tools);

// The prompt override named by `key` (the environment variable
// "QUILLMARKS_PROMPT_OVERRIDE_" followed by the key, "USING_TOOLS" for the
// using-tools section): its standard base64 value decoded. Nothing when the
// variable is unset, empty, not a multiple of four bytes long, not valid
// base64 or decodes to nothing. Reads the process environment.
std::optional<std::string> readPromptOverride(std::string_view key);

// Replaces the section that starts at the first `heading` in `prompt`, when
// the bytes right after the heading begin with `expectedFirstLine` (a section
// somebody else wrote under the same heading is left alone). The section ends
// at the next "\n\n# " or at the end of the prompt. An empty `newText`
// removes the section together with one blank-line separator (the one before
// it, else the one after it). Nothing when the heading is absent, the first
// line differs or the section already equals `newText`.
std::optional<std::string> replaceSection(std::string_view prompt, std::string_view heading,
                                          std::string_view expectedFirstLine,
                                          std::string_view newText);

}  // namespace varnell::prompt::sections
