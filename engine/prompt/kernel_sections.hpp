// The engine's own prompt sections ("quillmarks:<name>"): their ids, default
// orders, classes and optional flags, their fixed texts, and the records a
// prompt builder fills from them before the host profile is applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnell::prompt {

// What a host prompt profile may do with a section: locked and generated
// sections can be neither replaced nor removed, replaceable ones replaced
// only, removable ones both. A section the profile adds is removable.
enum class SectionClass : std::uint8_t { locked = 0, replaceable = 1, removable = 2, generated = 3 };

// Where a section's text comes from.
enum class SectionOrigin : std::uint8_t { kernel = 0, host = 1 };

// The eighteen kernel sections, in table order.
enum class KernelSectionId : std::uint8_t {
  identity = 0,
  subagent = 1,
  safetyPolicy = 2,
  system = 3,
  doingTasks = 4,
  commentGuidance = 5,
  validation = 6,
  actions = 7,
  usingTools = 8,
  deferredTools = 9,
  tone = 10,
  outputEfficiency = 11,
  progress = 12,
  env = 13,
  memory = 14,
  skills = 15,
  agents = 16,
  kg = 17,
};
inline constexpr std::size_t kKernelSectionCount = 18;

struct KernelSectionDescriptor {
  std::string_view id;  // static text
  std::int64_t order = 0;
  SectionClass sectionClass = SectionClass::locked;
  // An optional section whose text is empty is left out of the prompt and
  // of the manifest.
  bool optional = false;
};

// The descriptor of a kernel section; a value outside the eighteen stops the
// process.
KernelSectionDescriptor kernelSectionDescriptor(KernelSectionId id) noexcept;

// The class of the kernel section whose id is exactly `id`; none when no
// kernel section has it.
std::optional<SectionClass> kernelSectionClass(std::string_view id) noexcept;

// "locked", "replaceable", "removable", "generated"; "kernel", "host".
std::string_view sectionClassName(SectionClass sectionClass) noexcept;
std::string_view sectionOriginName(SectionOrigin origin) noexcept;

// One section of a prompt being assembled. It owns neither its id nor its
// text: both stay alive until the prompt has been assembled.
struct KernelSectionRecord {
  std::string_view id;
  std::int64_t order = 0;
  std::string_view text;
  SectionClass sectionClass = SectionClass::locked;
  bool optional = false;
  SectionOrigin origin = SectionOrigin::kernel;
};

// The rule against new explanatory comments (210 bytes), present while the
// runtime's comment guard is on.
inline constexpr std::string_view kCommentGuidance =
    "Do not add explanatory code comments. Express intent through names and structure. Preserve "
    "existing comments and necessary tool directives. The built-in file editing tools check for "
    "new comments before writing.";

inline constexpr std::string_view kSubagentText =
    "You are a subagent. Complete the task and return a concise final answer.";

// The fixed text of identity, subagent, safety-policy, system, validation,
// actions, tone, output-efficiency and progress; empty for the others, whose
// texts are chosen or written per run.
std::string_view fixedSectionText(KernelSectionId id) noexcept;

// One of the four "# Doing tasks" texts. Without the kernel identity the
// framing bullet and the help-and-feedback bullet are left out; with the
// comment guard the sentence that allows comments is left out.
std::string_view doingTasksText(bool identityKept, bool commentGuard) noexcept;

// The facts and the written texts of one run's prompt.
struct RunSectionTexts {
  bool identityKept = true;
  bool commentGuard = false;
  std::string_view usingTools;
  std::string_view deferredTools;  // empty when the run defers no tool
  std::string_view environment;
};

inline constexpr std::size_t kRunSectionCount = 17;
inline constexpr std::size_t kSubagentSectionCount = 3;

// The records of a run's prompt: every kernel section but subagent, in table
// order, origin kernel; memory, skills, agents and kg with empty texts.
std::array<KernelSectionRecord, kRunSectionCount> seedRunSections(const RunSectionTexts& texts) noexcept;

// The records of a sub-agent's prompt: subagent, comment-guidance and env.
std::array<KernelSectionRecord, kSubagentSectionCount> seedSubagentSections(
    bool commentGuard, std::string_view environment) noexcept;

}  // namespace varnell::prompt
