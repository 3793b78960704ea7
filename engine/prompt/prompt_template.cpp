#include "engine/prompt/prompt_template.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/base/tool_digest.hpp"
#include "engine/prompt/environment_section.hpp"

namespace varnell::prompt {
namespace {

tools::Sha256 newHasher() {
  auto hasher = tools::Sha256::create();
  if (!hasher) throw std::bad_alloc();
  return std::move(*hasher);
}

Digest sha256Of(std::string_view bytes) {
  tools::Sha256 hasher = newHasher();
  hasher.update(bytes);
  return hasher.finish();
}

struct TemplateValues {
  std::string_view model;
  std::string_view workspaceRoot;
  std::string_view platform;
};

// Each "{{name}}" replaced by its value; the values are inserted as they are
// and never scanned again. Anything that is not a known variable is copied.
std::string renderText(std::string_view text, const TemplateValues& values) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const TemplateVariable v = nextTemplateVariable(text, at);
    if (v.kind != TemplateVariable::Kind::variable) break;
    out.append(text.substr(at, v.start - at));
    if (v.name == "model") {
      out.append(values.model);
    } else if (v.name == "workspace_root") {
      out.append(values.workspaceRoot);
    } else if (v.name == "platform") {
      out.append(values.platform);
    } else {
      out.append(text.substr(v.start, v.end - v.start));
    }
    at = v.end;
  }
  out.append(text.substr(at));
  return out;
}

bool sectionBefore(const KernelSectionRecord& a, const KernelSectionRecord& b) noexcept {
  if (a.order != b.order) return a.order < b.order;
  // char_traits<char> compares as unsigned bytes, a proper prefix first.
  return a.id < b.id;
}

}  // namespace

SystemPrompt assembleSystemPrompt(std::span<KernelSectionRecord> records, std::string_view separator) {
  std::stable_sort(records.begin(), records.end(), sectionBefore);
  SystemPrompt prompt;
  std::size_t size = 0;
  std::size_t present = 0;
  for (const KernelSectionRecord& r : records) {
    if (r.optional && r.text.empty()) continue;
    const std::size_t add = r.text.size() + (present == 0 ? 0 : separator.size());
    if (size > std::numeric_limits<std::size_t>::max() - add) throw std::bad_alloc();
    size += add;
    ++present;
  }
  prompt.text.reserve(size);
  prompt.manifest.reserve(present);
  for (const KernelSectionRecord& r : records) {
    if (r.optional && r.text.empty()) continue;
    if (!prompt.manifest.empty()) prompt.text.append(separator);
    prompt.text.append(r.text);
    prompt.manifest.push_back({std::string(r.id), r.order, r.origin, r.sectionClass, sha256Of(r.text)});
  }
  prompt.sha256 = sha256Of(prompt.text);
  return prompt;
}

SystemPrompt renderTemplate(std::span<const KernelSectionRecord> records,
                            std::span<const ProfileEntry> profile, std::string_view model,
                            std::string_view workspaceRoot, std::string_view separator) {
  std::vector<KernelSectionRecord> working(records.begin(), records.end());
  if (profile.empty()) return assembleSystemPrompt(working, separator);

  const std::string platform = currentPlatform();
  const TemplateValues values{model, workspaceRoot, platform};
  // Rendered texts stay put while the records point at them.
  std::vector<std::string> rendered;
  rendered.reserve(profile.size());
  working.reserve(records.size() + profile.size());
  for (const ProfileEntry& entry : profile) {
    std::string_view text = entry.text;
    if (entry.interpolate) text = rendered.emplace_back(renderText(entry.text, values));
    auto named = std::ranges::find(working, std::string_view(entry.id), &KernelSectionRecord::id);
    switch (entry.op) {
      case ProfileOp::add:
        working.push_back({entry.id, entry.order, text, SectionClass::removable, true, SectionOrigin::host});
        break;
      case ProfileOp::replace:
        if (named == working.end() || (named->optional && named->text.empty())) break;
        named->text = text;
        named->origin = SectionOrigin::host;
        break;
      case ProfileOp::remove:
        if (named != working.end()) working.erase(named);
        break;
    }
  }
  return assembleSystemPrompt(working, separator);
}

Digest promptDigest(const SystemPrompt& prompt) {
  tools::Sha256 hasher = newHasher();
  hasher.update(std::string_view(reinterpret_cast<const char*>(prompt.sha256.data()), prompt.sha256.size()));
  for (const ManifestEntry& entry : prompt.manifest) {
    hasher.updateU64(entry.id.size());
    hasher.updateU64(static_cast<std::uint64_t>(entry.order));
    const char codes[2] = {static_cast<char>(entry.origin), static_cast<char>(entry.sectionClass)};
    hasher.update(std::string_view(codes, sizeof codes));
    hasher.update(entry.id);
    hasher.update(std::string_view(reinterpret_cast<const char*>(entry.sha256.data()), entry.sha256.size()));
  }
  return hasher.finish();
}

}  // namespace varnell::prompt
