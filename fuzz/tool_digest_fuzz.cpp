// The strict JSON reader and the canonical argument digest, on any text.
//
// Properties:
//  - the reader accepts only what the independent grammar check
//    (repair::isValidJson) accepts: one JSON value, nothing after it, no NUL;
//    and refuses only for a repeated key or a lone surrogate escape what
//    that check accepts;
//  - jsonKind agrees with the tree reader on acceptance and kind;
//  - digest stability: the tree written out again (members in reverse
//    order, other whitespace, strings re-escaped) reads back to an equal
//    tree with an equal digest, and the digest of a text is the same every
//    time;
//  - the string escaper and the reader round-trip: any bytes, escaped and
//    quoted, read back as the same bytes (invalid UTF-8 as U+FFFD), and the
//    plain unescaper agrees;
//  - a host tool binding digest is never all zero bytes.
#include <algorithm>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/loop/json_repair.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using harrowby::fuzz::check;
using varnell::tools::CanonicalValue;
using Kind = CanonicalValue::Kind;

void write(const CanonicalValue& value, std::string& out, bool spaced) {
  const char* gap = spaced ? " \n\t" : "";
  switch (value.kind) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += value.boolean ? "true" : "false";
      return;
    case Kind::integer:
      out += std::to_string(value.integer);
      return;
    case Kind::floating:
    case Kind::numberText:
      out += value.text;
      return;
    case Kind::string:
      varnell::json::appendQuoted(out, value.text);
      return;
    case Kind::array:
      out += "[";
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ",";
        out += gap;
        write(value.items[i], out, spaced);
      }
      out += gap;
      out += "]";
      return;
    case Kind::object:
      out += "{";
      for (std::size_t i = value.items.size(); i-- > 0;) {
        if (i + 1 < value.items.size()) out += ",";
        out += gap;
        varnell::json::appendQuoted(out, value.keys[i]);
        out += gap;
        out += ":";
        write(value.items[i], out, spaced);
      }
      out += gap;
      out += "}";
      return;
  }
}

// Equal trees, members compared by key whatever their order.
bool sameTree(const CanonicalValue& a, const CanonicalValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.boolean == b.boolean;
    case Kind::integer:
      return a.integer == b.integer;
    case Kind::floating:
    case Kind::numberText:
    case Kind::string:
      return a.text == b.text;
    case Kind::array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!sameTree(a.items[i], b.items[i])) return false;
      }
      return true;
    case Kind::object:
      if (a.keys.size() != b.keys.size()) return false;
      for (std::size_t i = 0; i < a.keys.size(); ++i) {
        const CanonicalValue* other = varnell::tools::findMember(b, a.keys[i]);
        if (other == nullptr || !sameTree(a.items[i], *other)) return false;
      }
      return true;
  }
  return false;
}

// A \uD800-\uDFFF escape somewhere (the grammar check lets lone ones pass).
bool mayHoldLoneSurrogate(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The bytes with every maximal invalid UTF-8 piece as the escaper writes it.
bool escapedRoundTrip(std::string_view bytes) {
  std::string quoted;
  varnell::json::appendQuoted(quoted, bytes);
  auto parsed = varnell::tools::parseCanonicalJson(quoted);
  check(parsed.has_value(), "an escaped string does not read back", quoted);
  check(parsed->root.kind == Kind::string, "an escaped string reads as another kind", quoted);
  const std::string unescaped =
      varnell::json::unescapeString(std::string_view(quoted).substr(1, quoted.size() - 2));
  check(unescaped == parsed->root.text, "the unescaper and the reader disagree", quoted);
  if (varnell::text::isValidUtf8(bytes)) {
    check(parsed->root.text == bytes, "valid UTF-8 does not survive escaping", bytes);
  } else {
    check(varnell::text::isValidUtf8(parsed->root.text), "escaping left invalid UTF-8", bytes);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 256 * 1024) return 0;

  auto parsed = varnell::tools::parseCanonicalJson(text);
  auto kind = varnell::tools::jsonKind(text);
  const bool grammar = varnell::repair::isValidJson(text);
  check(parsed.has_value() == kind.has_value(), "jsonKind and the tree reader disagree on acceptance", text);
  if (parsed) {
    check(grammar, "the strict reader accepted text that is not one JSON value", text);
    check(*kind == parsed->root.kind, "jsonKind names another kind than the tree", text);
  } else {
    check(parsed.error() == varnell::Error::InvalidArguments, "the reader failed with another error", text);
    if (grammar) {
      check(kind.error() == varnell::Error::DuplicateArgumentKey || mayHoldLoneSurrogate(text),
            "the strict reader refused a valid JSON value", text);
    }
  }

  if (parsed && !parsed->overLimits) {
    for (bool spaced : {false, true}) {
      std::string again;
      write(parsed->root, again, spaced);
      auto reread = varnell::tools::parseCanonicalJson(again);
      check(reread.has_value(), "the tree written out does not read back", again);
      check(sameTree(parsed->root, reread->root), "the tree written out reads back differently", again);
      if (parsed->root.kind == Kind::object && again.size() <= varnell::tools::kMaxCanonicalArgumentsBytes) {
        auto first = varnell::tools::canonicalArgumentsDigest(text);
        auto second = varnell::tools::canonicalArgumentsDigest(again);
        check(first.has_value() == second.has_value(), "equal arguments digest differently", again);
        if (first) check(*first == *second, "equal arguments have different digests", again);
        auto repeat = varnell::tools::canonicalArgumentsDigest(text);
        check(repeat.has_value() == first.has_value() && (!first || *repeat == *first),
              "the digest of one text changed", text);
      }
    }
  }

  if (parsed && parsed->root.kind == Kind::object && size > 0) {
    auto binding = varnell::tools::hostToolBindingDigest("fuzz_tool", text);
    if (binding) {
      check(std::any_of(binding->begin(), binding->end(), [](std::uint8_t b) { return b != 0; }),
            "a binding digest is all zero bytes", text);
    }
  }

  escapedRoundTrip(text.substr(0, 4096));
  return 0;
}
