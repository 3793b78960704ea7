// The host prompt profile: an ordered list of at most 64 entries, each of
// which adds a host section ("host:<name>"), replaces the text of a kernel
// section or removes one ("quillmarks:<name>"), within what the kernel
// section's class allows. Here: the checks with their fault texts, template
// variables, equality, the owned profile a session keeps, and the profile's
// checkpoint section "R18PRMT".
//
// Allocation failures throw std::bad_alloc and hand out nothing partial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::prompt {

inline constexpr std::size_t kMaxProfileEntries = 64;
inline constexpr std::size_t kMaxProfileNameBytes = 64;
inline constexpr std::size_t kMaxProfileTextBytes = 65536;
inline constexpr std::size_t kMaxProfileTextTotal = 262144;

// The host interface numbers them 1, 2, 3.
enum class ProfileOp : std::uint8_t { add = 1, replace = 2, remove = 3 };

struct ProfileEntry {
  std::string id;
  std::int64_t order = 0;  // only add takes one; 0 for replace and remove
  std::string text;
  ProfileOp op = ProfileOp::add;
  bool interpolate = false;

  bool operator==(const ProfileEntry&) const = default;
};

// The fault codes of checkProfile, in its numbering.
enum class ProfileFaultCode : std::uint8_t {
  tooManyEntries = 0,
  textTooLarge = 1,
  textsTooLarge = 2,
  badId = 3,
  textNotUtf8 = 4,
  duplicateId = 5,
  addNeedsHostId = 6,
  noSuchKernelSection = 7,
  sectionLocked = 8,
  sectionGenerated = 9,
  sectionNotRemovable = 10,
  emptyText = 11,
  removeTakesNoText = 12,
  orderNotAllowed = 13,
  unknownVariable = 14,
  malformedVariable = 15,
};

// The reason text of a fault code.
std::string_view profileFaultReason(ProfileFaultCode code) noexcept;

// The first fault of a profile: the entry's index (64 for too many entries)
// and its id (borrowed from the entry; empty for too many entries).
struct ProfileFault {
  bool failed = false;
  std::size_t index = 0;
  std::string_view id;
  ProfileFaultCode code = ProfileFaultCode::tooManyEntries;
};

// Checks the entries in order and reports the first fault; changes nothing.
ProfileFault checkProfile(std::span<const ProfileEntry> entries) noexcept;

// Ok, or the message of the first fault: "prompt profile section <index>",
// " (<id>)" when the id is not empty, ": " and the reason; the host reports
// it with the invalid-argument status.
std::expected<void, std::string> validateProfile(std::span<const ProfileEntry> entries);

// One step of the scan for "{{name}}" variables, from `from`: none left, a
// variable (its "{{" at `start`, its name, and `end` just after its "}}"),
// or a "{{" that does not open a variable of a to z and "_".
struct TemplateVariable {
  enum class Kind : std::uint8_t { none, variable, malformed };
  Kind kind = Kind::none;
  std::size_t start = 0;
  std::string_view name;
  std::size_t end = 0;
};
TemplateVariable nextTemplateVariable(std::string_view text, std::size_t from) noexcept;

// Every "{{" opens {{model}}, {{workspace_root}} or {{platform}}; otherwise
// the fault (unknownVariable or malformedVariable) of the first that does not.
std::optional<ProfileFaultCode> checkTemplateVariables(std::string_view text) noexcept;

// Same count and, entry by entry, the same op, order, flag, id and text.
bool profilesEqual(std::span<const ProfileEntry> a, std::span<const ProfileEntry> b) noexcept;

// False exactly when an entry replaces "quillmarks:identity".
bool keepsKernelIdentity(std::span<const ProfileEntry> entries) noexcept;

// The profile a session keeps: checked entries in host order, every id and
// text its own copy.
class Profile {
 public:
  Profile() = default;
  static Profile build(std::span<const ProfileEntry> entries);
  std::span<const ProfileEntry> entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<ProfileEntry> entries_;
};

// The checkpoint section: "R18PRMT" and a 0 byte, the entry count (u32), a
// 0 word, then per entry op, interpolate, six 0 bytes, order (i64), id and
// text lengths (u32 each), id bytes, text bytes; little-endian, no padding.
// No entries give the empty string.
inline constexpr std::string_view kProfileSectionTag{"R18PRMT\0", 8};
std::string encodeProfileSection(std::span<const ProfileEntry> entries);

// The profile of a restored section; empty bytes give the empty profile.
// Corrupt when the bytes break the layout (short, tag, reserved word, count 0
// or too large, op, flag, padding, lengths, trailing bytes), UnsupportedSchema
// when the entries fail checkProfile.
std::expected<Profile, Error> restoreProfileSection(std::string_view bytes);

}  // namespace varnell::prompt
