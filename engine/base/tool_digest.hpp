// SHA-256 digests that identify tool arguments and host tools across
// processes and checkpoints: one over a canonical encoding of JSON arguments,
// one that binds a host tool's name to its input schema. The byte layouts are
// fixed; changing one changes every stored digest.
//
// Canonical encoding, per value (u64 values are 8 bytes little-endian):
//   null "n", true "t", false "f";
//   integer literal that fits a signed 64-bit integer: "i", 8 bytes two's
//     complement;
//   other finite number: "d", the 8 bytes of the double (-0.0 as +0.0);
//   integer literal outside the signed 64-bit range, or a number whose double
//     is not finite: "q", u64 length, the literal;
//   string: "s", u64 length, the decoded bytes;
//   array: "a", u64 count, the elements in order;
//   object: "o", u64 count, the members sorted by key bytes, each as u64 key
//     length, key bytes, value.
// The top value has depth 1; a value at depth 65 or more, or a 65537th value,
// is refused with ResourceLimit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

struct evp_md_ctx_st;

namespace varnell::tools {

using Digest = std::array<std::uint8_t, 32>;

// Canonical arguments are 1 to this many bytes of JSON text.
inline constexpr std::size_t kMaxCanonicalArgumentsBytes = 1048576;
// Values at this depth or deeper are refused.
inline constexpr std::uint32_t kCanonicalDepthLimit = 65;
// At most this many values in one encoding.
inline constexpr std::uint32_t kCanonicalValueLimit = 65536;
// Host tool names are 1 to this many bytes in a binding digest.
inline constexpr std::size_t kMaxBindingNameBytes = 512;

// An incremental SHA-256.
class Sha256 {
 public:
  // OutOfMemory when the digest context cannot be set up.
  static std::expected<Sha256, Error> create();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // A second hasher that has been fed the same bytes so far (a resumable
  // checkpoint). OutOfMemory when it cannot be set up.
  std::expected<Sha256, Error> clone() const;

  void update(std::string_view bytes);
  void updateU64(std::uint64_t value);  // 8 bytes little-endian
  // The digest of everything fed so far; the hasher is spent afterwards.
  Digest finish();

 private:
  explicit Sha256(evp_md_ctx_st* ctx) noexcept : ctx_(ctx) {}
  evp_md_ctx_st* ctx_ = nullptr;
};

// A parsed JSON value as the canonical encoding sees it. Every number keeps
// its text: the literal as written for a fraction, an exponent or an integer
// beyond the signed 64-bit range, the decimal form of its value for other
// integers (so "-0" reads as 0).
struct CanonicalValue {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,
    floating,
    numberText,
    string,
    array,
    object
  };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0.0;
  std::string text;                   // string bytes (decoded), or the number's text
  std::vector<std::string> keys;      // object member keys, in document order
  std::vector<CanonicalValue> items;  // array elements, or object member values
};

struct CanonicalDocument {
  CanonicalValue root;
  // The text nests to depth 65 or deeper or holds more than 65536 values;
  // the tree is then incomplete (only the root's kind is reliable).
  bool overLimits = false;
};

// What the strict reader meets in a JSON text, in document order. A handler
// that answers false stops the reading, which then fails with
// InvalidArguments.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  // A null, boolean, number or string value, of kind null, boolean, integer,
  // floating, numberText or string; the handler may take its text.
  virtual bool scalar(CanonicalValue& value) = 0;
  virtual bool startObject() = 0;
  virtual bool key(const std::string& name) = 0;
  // The object's keys in document order, all distinct; the handler may take
  // them.
  virtual bool endObject(std::vector<std::string>& keys) = 0;
  virtual bool startArray() = 0;
  virtual bool endArray() = 0;
};

// The one strict reading of JSON text that comes from outside: the text is
// exactly one JSON value with nothing around it but JSON whitespace (space,
// tab, line feed, carriage return). A NUL byte anywhere, a byte order mark,
// anything after the value, a syntax error, invalid UTF-8 or a lone
// surrogate escape is InvalidArguments; an object that names a key twice is
// DuplicateArgumentKey; OutOfMemory when memory runs out. Every number the
// grammar allows is read, also one beyond the range of a double (kept as
// its literal). Nesting is not limited here.
std::expected<void, Error> readJson(std::string_view text, JsonEvents& events);

// The kind of the value a text holds when readJson accepts it, without
// building anything; readJson's refusals otherwise.
std::expected<CanonicalValue::Kind, Error> jsonKind(std::string_view text);

// Reads JSON text strictly (readJson) into a tree: a repeated key in any
// object is InvalidArguments like every other refusal of the reader;
// OutOfMemory when memory runs out. A text beyond the depth or value limit
// parses with overLimits set.
std::expected<CanonicalDocument, Error> parseCanonicalJson(std::string_view text);

// The value of the member named key; null when the value given is not an
// object or has no such member.
const CanonicalValue* findMember(const CanonicalValue& object, std::string_view key) noexcept;

// Feeds the canonical encoding of value at the given depth (1 for a top
// value) into the hasher. valueCount counts the values encoded so far.
std::expected<void, Error> canonicalJsonHash(Sha256& hasher, const CanonicalValue& value,
                                             std::uint32_t depth, std::uint32_t& valueCount);

// The length as u64 little-endian, then the bytes.
void hashLengthPrefixed(Sha256& hasher, std::string_view bytes);

// SHA-256 of the canonical encoding of a JSON object: equal for equal
// arguments whatever the member order, whitespace and string escapes.
// InvalidArguments for an empty or longer than 1 MiB text, a parse failure or
// a top value that is not an object; ResourceLimit beyond the limits.
std::expected<Digest, Error> canonicalArgumentsDigest(std::string_view json);

// Binds a host tool name to the canonical digest of its input schema:
// SHA-256 of "varnell-r6-host-tool-binding" NUL, the name length-prefixed,
// the 32-byte schema digest; never all zero bytes. InvalidIdentity for a name
// that is empty or longer than 512 bytes; the schema's digest failures.
std::expected<Digest, Error> hostToolBindingDigest(std::string_view name,
                                                   std::string_view inputSchema);

}  // namespace varnell::tools
