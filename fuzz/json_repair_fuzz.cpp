// Tool-input repair on any arguments text a model could stream.
//
// Properties:
//  - what is queued is always one valid JSON document, and valid arguments
//    are queued unchanged (except the empty forms that become "{}");
//  - repair is idempotent: the queued text needs no second repair (a
//    repaired "null" aside);
//  - repair, the arguments digest and admission read the queued text alike:
//    the digest takes it exactly when admission does (the digest's own size,
//    depth and count limits aside), and the canonical text admission queues
//    has the same digest;
//  - the bracket scans keep their word: a balanced slice is balanced,
//    closing brackets only appends, dropping trailing commas only drops
//    commas;
//  - redaction: a prefixed credential standing on its own in the arguments
//    never reaches the repair's log line (unless the arguments hold
//    another piece of it, see holdsCredentialPiece).
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/tool_digest.hpp"
#include "engine/loop/json_repair.hpp"
#include "engine/loop/tool_input_repair.hpp"
#include "engine/tools/admission.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using harrowby::fuzz::check;

// Every occurrence of the prefixed credential starts after a separator, so
// the redaction must see it as a token of its own.
bool credentialStandsAlone(std::string_view text, std::string_view token) {
  bool any = false;
  for (std::size_t at = text.find(harrowby::fuzz::kCredential); at != std::string_view::npos;
       at = text.find(harrowby::fuzz::kCredential, at + 1)) {
    any = true;
    const std::size_t start = at - (token.size() - harrowby::fuzz::kCredential.size());
    if (at < token.size() - harrowby::fuzz::kCredential.size() || text.substr(start, token.size()) != token) {
      return false;
    }
    if (start > 0 && std::string_view(" \"':{[,\n\t").find(text[start - 1]) == std::string_view::npos) {
      return false;
    }
  }
  return any;
}

// The bracket scans repair is built from: a balanced slice lies in the
// text, opens with a bracket and closes its depth only at its end; closing
// open brackets only appends; dropping trailing commas only drops commas.
void checkScans(std::string_view text) {
  if (auto slice = varnell::repair::firstBalancedJson(text)) {
    check(slice->data() >= text.data() && slice->data() + slice->size() <= text.data() + text.size(),
          "a balanced slice lies outside its text", text);
    check(!slice->empty() && (slice->front() == '{' || slice->front() == '['),
          "a balanced slice does not open with a bracket", *slice);
    varnell::repair::StringState state;
    long depth = 0;
    for (std::size_t i = 0; i < slice->size(); ++i) {
      const char c = (*slice)[i];
      if (!state.structural(c)) continue;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      check(depth > 0 || i + 1 == slice->size(), "a balanced slice closes before its end", *slice);
    }
    check(depth == 0, "a balanced slice is not balanced", *slice);
  }
  const std::string closed = varnell::repair::closeOpenBrackets(text);
  check(closed.starts_with(text), "closing brackets changed the text", text);
  const std::string dropped = varnell::repair::dropTrailingCommas(text);
  std::size_t at = 0;
  for (char c : text) {
    if (at < dropped.size() && dropped[at] == c) {
      ++at;
    } else {
      check(c == ',', "dropping trailing commas dropped something else", text);
    }
  }
  check(at == dropped.size(), "dropping trailing commas added bytes", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::log_capture::install();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > 256 * 1024) return 0;
  harrowby::fuzz::log_capture::take();

  const varnell::agent::RepairedToolInput repaired =
      varnell::agent::repairToolInput("req_fuzz", "toolu_fuzz", "Read", input);
  const std::string logged = harrowby::fuzz::log_capture::take();
  const std::string_view queued = repaired.queued(input);

  checkScans(input);
  check(varnell::repair::isValidJson(queued), "the queued arguments are not valid JSON", queued);
  const std::string_view bare = harrowby::fuzz::trimmed(input);
  if (varnell::repair::isValidJson(input) && !bare.empty() && bare != "null") {
    check(!repaired.repaired, "valid arguments were changed", input);
  }
  // A repair may end at "null", which the first step, given it afresh,
  // would turn into "{}".
  if (repaired.repaired && harrowby::fuzz::trimmed(queued) != "null") {
    const varnell::agent::RepairedToolInput again =
        varnell::agent::repairToolInput("req_fuzz", "toolu_fuzz", "Read", queued);
    check(!again.repaired, "repaired arguments needed a second repair", queued);
    harrowby::fuzz::log_capture::take();
  }

  const std::string prefixed = "sk-" + std::string(harrowby::fuzz::kCredential);
  if (credentialStandsAlone(input, prefixed) && !harrowby::fuzz::holdsCredentialPiece(input)) {
    check(!harrowby::fuzz::holdsCredential(logged), "a credential reached the repair log line",
          harrowby::fuzz::lineHolding(logged));
  }

  auto digest = varnell::tools::canonicalArgumentsDigest(queued);
  const auto admitted = varnell::tools::validate::checkArgumentsJson(queued, {});
  const std::string* canonical = std::get_if<std::string>(&admitted);
  if (digest) {
    check(canonical != nullptr, "admission refused arguments the digest read", queued);
  } else if (canonical != nullptr) {
    check(digest.error() == varnell::Error::ResourceLimit ||
              queued.size() > varnell::tools::kMaxCanonicalArgumentsBytes,
          "the digest refused arguments admission took", queued);
  }
  if (digest && canonical != nullptr) {
    auto again = varnell::tools::canonicalArgumentsDigest(*canonical);
    check(again.has_value() && *again == *digest, "the canonical arguments digest differently", *canonical);
  }
  return 0;
}
