#include "engine/files/mutation.hpp"

#include <new>

#include "engine/rules/digest.hpp"

namespace varnell::files::mutation {

using tools::exec::WriteEvidenceRecord;

void record(MutationSlot* slot, std::string_view path, const PreviousContent& previous,
            std::string_view written) noexcept {
  if (slot == nullptr) return;
  WriteEvidenceRecord record;
  try {
    const bool known = previous.state == BeforeState::known;
    if (known) record.beforeSha256 = digest::sha256Hex(previous.bytes);
    record.pathSha256 = digest::sha256Hex(path);
    record.afterSha256 = digest::sha256Hex(written);
    record.beforeBytes = known ? previous.bytes.size() : 0;
    record.beforeState = static_cast<std::uint8_t>(previous.state);
    if (known) {
      record.afterState = previous.bytes == written ? WriteEvidenceRecord::kUnchanged : WriteEvidenceRecord::kChanged;
    } else {
      record.afterState = previous.state == BeforeState::missing ? WriteEvidenceRecord::kChanged
                                                                 : WriteEvidenceRecord::kUnobserved;
    }
    record.afterBytes = written.size();
  } catch (const std::bad_alloc&) {
    return;
  }
  if (slot->record.target || path.empty() || path.size() > tools::exec::kMaxWriteTargetPath) {
    slot->keep = false;
    return;
  }
  try {
    slot->targetPath.assign(path);
  } catch (const std::bad_alloc&) {
    slot->keep = false;
    return;
  }
  record.target = true;
  slot->record = record;
}

}  // namespace varnell::files::mutation
