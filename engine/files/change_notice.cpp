#include "engine/files/change_notice.hpp"

#include <array>

#include "engine/base/panic.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {
namespace {

constexpr std::array<std::string_view, 4> kKindNames = {"created", "modified", "deleted", "moved"};
constexpr std::array<std::string_view, 5> kStatusNames = {"applied", "no_change", "failed", "rejected",
                                                          "partial"};

}  // namespace

std::string_view changeKindName(ChangeKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kKindNames.size()) panic("file change kind out of range");
  return kKindNames[index];
}

std::string_view changeStatusName(ChangeStatus status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  if (index >= kStatusNames.size()) panic("file change status out of range");
  return kStatusNames[index];
}

void notifyFileChange(const tools::ToolContext& context, const FileChangeNotice& notice) {
  const tools::FileChangeObserver& observer = context.fileChangeObserver;
  if (observer.present && observer.function != nullptr) observer.function(observer.userData, notice);
}

}  // namespace varnell::files
