// From prompt sections and the host prompt profile to the run's system
// prompt: the profile applied (renderTemplate), then the sections ordered,
// joined and listed in a manifest with their digests (assembleSystemPrompt).
//
// Allocation failures throw std::bad_alloc and hand out nothing partial.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt/kernel_sections.hpp"
#include "engine/prompt/prompt_profile.hpp"

namespace varnell::prompt {

using Digest = std::array<std::uint8_t, 32>;

// One section written into a prompt, in prompt order; `sha256` is the digest
// of the section's text alone.
struct ManifestEntry {
  std::string id;
  std::int64_t order = 0;
  SectionOrigin origin = SectionOrigin::kernel;
  SectionClass sectionClass = SectionClass::locked;
  Digest sha256{};
};

struct SystemPrompt {
  std::string text;
  std::vector<ManifestEntry> manifest;
  Digest sha256{};  // of the whole text
};

// Sorts the records in place (by order, then by id byte by byte, a prefix
// first; stable), leaves out optional records with an empty text and joins
// the others' texts with `separator` between neighbours.
SystemPrompt assembleSystemPrompt(std::span<KernelSectionRecord> records, std::string_view separator);

// Applies the profile's entries in order to a copy of the records (add
// appends a removable, optional host section; replace gives the first record
// with the id the entry's text and origin host, unless it is optional with an
// empty text; remove drops the first record with the id; an id no record
// carries changes nothing), rendering the "{{model}}", "{{workspace_root}}"
// and "{{platform}}" variables of interpolated texts first, then assembles.
// The entries must have passed checkProfile.
SystemPrompt renderTemplate(std::span<const KernelSectionRecord> records,
                            std::span<const ProfileEntry> profile, std::string_view model,
                            std::string_view workspaceRoot, std::string_view separator);

// SHA-256 of the text digest followed, per manifest entry, by its id length
// (u64) and order (i64), little-endian, origin and class (a byte each), the
// id bytes and the section digest.
Digest promptDigest(const SystemPrompt& prompt);

}  // namespace varnell::prompt
