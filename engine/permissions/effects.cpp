#include "engine/permissions/effects.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json.hpp"

namespace varnell::effects {
namespace {

using Json = nlohmann::json;

bool isPathMember(std::string_view key) noexcept {
  return key == "file_path" || key == "path" || key == "notebook_path";
}

// "$name" or "$name/rest" with a variable's name: the value and "/rest".
std::optional<std::string> substitute(std::string_view text,
                                      std::span<const PathVariable> variables) {
  if (!text.starts_with('$')) return std::nullopt;
  const std::string_view rest = text.substr(1);
  for (const PathVariable& variable : variables) {
    if (variable.name.empty() || !rest.starts_with(variable.name)) continue;
    const std::string_view tail = rest.substr(variable.name.size());
    if (!tail.empty() && tail.front() != '/') continue;
    std::string out(variable.value);
    out += tail;
    return out;
  }
  return std::nullopt;
}

// Writes the parsed text back compactly as the parser reports it.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::span<const PathVariable> variables) : variables_(variables) {}

  std::string out;
  bool duplicate = false;
  bool notObject = false;

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(Json::number_integer_t value) { return scalar(std::to_string(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(std::to_string(value)); }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    return scalar(literal);
  }
  bool string(Json::string_t& value) {
    const bool pathValue = pathMemberPending_ && frames_.size() == 1;
    if (!beginValue()) return false;
    std::optional<std::string> replaced;
    if (pathValue) replaced = substitute(value, variables_);
    appendQuoted(replaced ? *replaced : value);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!beginValue(true)) return false;
    out += '{';
    frames_.push_back({true, true, {}});
    return true;
  }
  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      duplicate = true;
      return false;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    appendQuoted(name);
    out += ':';
    pathMemberPending_ = frames_.size() == 1 && isPathMember(name);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    out += '}';
    return true;
  }
  bool start_array(std::size_t) {
    if (!beginValue()) return false;
    out += '[';
    frames_.push_back({false, true, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    out += ']';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    std::unordered_set<std::string> keys;
  };

  // Separators before a value; only an object may stand at the top.
  bool beginValue(bool isObject = false) {
    pathMemberPending_ = false;
    if (frames_.empty()) {
      if (!isObject) notObject = true;
      return isObject;
    }
    Frame& frame = frames_.back();
    if (!frame.object) {
      if (!frame.first) out += ',';
      frame.first = false;
    }
    return true;
  }

  bool scalar(std::string_view text) {
    if (!beginValue()) return false;
    out += text;
    return true;
  }

  void appendQuoted(std::string_view text) {
    varnell::json::writeQuoted([this](std::string_view piece) { out += piece; }, text);
  }

  std::span<const PathVariable> variables_;
  std::vector<Frame> frames_;
  bool pathMemberPending_ = false;
};

}  // namespace

std::expected<std::string, Error> canonicalArgumentsJson(
    std::string_view arguments, std::span<const PathVariable> pathVariables) {
  CanonicalWriter writer(pathVariables);
  const bool ok = Json::sax_parse(arguments.begin(), arguments.end(), &writer,
                                  Json::input_format_t::json, true);
  if (writer.duplicate) return std::unexpected(Error::DuplicateArgumentKey);
  if (!ok || writer.notObject) return std::unexpected(Error::InvalidArgumentsJson);
  return std::move(writer.out);
}

bool mayRunConcurrently(std::string_view toolName, std::string_view) noexcept {
  return toolName == "Read" || toolName == "ReadArtifact" || toolName == "Glob" ||
         toolName == "Grep" || toolName == "WebFetch" || toolName == "BashOutput";
}

}  // namespace varnell::effects
