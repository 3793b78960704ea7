#include "engine/prompt/run_journal_stage.hpp"

#include <new>
#include <vector>

namespace varnell::prompt {

std::expected<RunJournalStage, Error> openRunJournal(std::string_view journalDirectory, bool recover,
                                                     std::string_view sessionId, const SystemPrompt& prompt) {
  RunJournalStage stage;
  if (journalDirectory.empty()) return stage;

  std::vector<journal::PromptSection> sections;
  try {
    sections.reserve(prompt.manifest.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (const ManifestEntry& entry : prompt.manifest) {
    journal::PromptSection section;
    section.id = entry.id;
    section.order = entry.order;
    section.origin = static_cast<std::uint8_t>(entry.origin);
    section.sectionClass = static_cast<std::uint8_t>(entry.sectionClass);
    section.sha256 = entry.sha256;
    sections.push_back(section);
  }

  stage.report = journal::RunStartReport{};
  journal::RunStart start;
  start.manifest = sections;
  start.prompt_digest = prompt.sha256;
  start.prompt_present = true;
  start.report = &stage.report;
  start.recover = recover;
  auto opened = journal::RunJournal::open(journalDirectory, sessionId, start);
  if (!opened) return std::unexpected(opened.error());
  stage.journal = std::move(*opened);
  return stage;
}

}  // namespace varnell::prompt
