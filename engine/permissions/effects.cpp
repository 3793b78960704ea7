#include "engine/permissions/effects.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/permissions/command_analysis.hpp"

namespace varnell::effects {
namespace {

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

// Writes the strictly read text back compactly, numbers as written.
class CanonicalWriter final : public tools::JsonEvents {
 public:
  explicit CanonicalWriter(std::span<const PathVariable> variables) : variables_(variables) {}

  std::string out;

  bool scalar(tools::CanonicalValue& value) override {
    using Kind = tools::CanonicalValue::Kind;
    const bool pathValue = pathMemberPending_ && frames_.size() == 1;
    if (!beginValue()) return false;
    switch (value.kind) {
      case Kind::null:
        out += "null";
        break;
      case Kind::boolean:
        out += value.boolean ? "true" : "false";
        break;
      case Kind::string: {
        std::optional<std::string> replaced;
        if (pathValue) replaced = substitute(value.text, variables_);
        appendQuoted(replaced ? *replaced : value.text);
        break;
      }
      default:  // a number
        out += value.text;
        break;
    }
    return true;
  }
  bool startObject() override {
    if (!beginValue(true)) return false;
    out += '{';
    frames_.push_back({true, true});
    return true;
  }
  bool key(const std::string& name) override {
    Frame& frame = frames_.back();
    if (!frame.first) out += ',';
    frame.first = false;
    appendQuoted(name);
    out += ':';
    pathMemberPending_ = frames_.size() == 1 && isPathMember(name);
    return true;
  }
  bool endObject(std::vector<std::string>&) override {
    frames_.pop_back();
    out += '}';
    return true;
  }
  bool startArray() override {
    if (!beginValue()) return false;
    out += '[';
    frames_.push_back({false, true});
    return true;
  }
  bool endArray() override {
    frames_.pop_back();
    out += ']';
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
  };

  // Separators before a value; only an object may stand at the top.
  bool beginValue(bool isObject = false) {
    pathMemberPending_ = false;
    if (frames_.empty()) return isObject;
    Frame& frame = frames_.back();
    if (!frame.object) {
      if (!frame.first) out += ',';
      frame.first = false;
    }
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
  auto read = tools::readJson(arguments, writer);
  if (read) return std::move(writer.out);
  switch (read.error()) {
    case Error::OutOfMemory:
      throw std::bad_alloc();
    case Error::DuplicateArgumentKey:
      return std::unexpected(Error::DuplicateArgumentKey);
    default:
      return std::unexpected(Error::InvalidArgumentsJson);
  }
}

bool mayRunConcurrently(std::string_view toolName, std::string_view arguments) noexcept {
  if (toolName == "Bash") return isReadOnlyBashCall(arguments);
  return toolName == "Read" || toolName == "ReadArtifact" || toolName == "Glob" ||
         toolName == "Grep" || toolName == "WebFetch" || toolName == "BashOutput";
}

bool isReadOnlyBashCall(std::string_view arguments) noexcept {
  // A JSON escape takes at least as many bytes as it decodes to and at most
  // six per decoded byte, so a longer body cannot fit a command line.
  constexpr std::size_t kMaxCommandLine = 8192;
  const auto body = jsonscan::rawStringField(arguments, "command");
  if (!body || body->empty() || body->size() > 6 * kMaxCommandLine) return false;
  try {
    return command_analysis::isReadOnlyCommandLine(command_analysis::platformGrammar(), json::unescapeString(*body));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace varnell::effects
