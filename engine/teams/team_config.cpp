#include "engine/teams/team_config.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "engine/base/file_lock.hpp"
#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::team {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTeamsInfix = "/teams/";
constexpr std::string_view kConfigSuffix = "/config.json";
constexpr std::string_view kInboxesInfix = "/inboxes/";
constexpr std::string_view kInboxSuffix = ".json";

// The largest fraction that is cut to an integer: just below 2^63.
constexpr double kMaxFraction = 9.2e18;

constexpr std::string_view kConfigKeys[] = {"name",        "description",   "createdAt",
                                            "leadAgentId", "leadSessionId", "members"};
constexpr std::string_view kMemberKeys[] = {
    "agentId",      "name",      "agentType", "model",       "color",    "joinedAt", "cwd",
    "worktreePath", "sessionId", "leaseId",   "backendType", "isActive", "mode"};

template <std::size_t N>
bool isKnown(const std::string_view (&keys)[N], std::string_view key) noexcept {
  for (std::string_view known : keys) {
    if (known == key) return true;
  }
  return false;
}

// "<state root>/teams/<team name>" with the checks every builder shares.
std::expected<std::string, Error> teamDirChecked(std::string_view stateRoot,
                                                 std::string_view teamName, std::size_t reserve) {
  if (!isPlainName(teamName)) return std::unexpected(Error::InvalidTeamConfig);
  if (stateRoot.empty()) return std::unexpected(Error::BadPath);
  const std::size_t length = stateRoot.size() + kTeamsInfix.size() + teamName.size();
  if (length > kPathCapacity || reserve > kPathCapacity - length) {
    return std::unexpected(Error::BadPath);
  }
  std::string path;
  path.reserve(length + reserve);
  path.append(stateRoot).append(kTeamsInfix).append(teamName);
  return path;
}

// ---- Reading --------------------------------------------------------------

std::optional<std::string> stringField(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Integers that fit in 64 bits as they are, fractions of at most 9.2e18 cut
// toward 0; anything else is missing (0).
std::int64_t millisField(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (std::isnan(value) || std::fabs(value) > kMaxFraction) return 0;
    return static_cast<std::int64_t>(std::trunc(value));
  }
  return 0;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <std::size_t N>
std::vector<ExtraField> extraFields(const Json& object, const std::string_view (&known)[N]) {
  std::vector<ExtraField> extras;
  for (const auto& [key, value] : object.items()) {
    if (!isKnown(known, key)) extras.push_back({std::string(key), compact(value)});
  }
  return extras;
}

std::optional<Member> readMember(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto agent = stringField(element, "agentId");
  auto name = stringField(element, "name");
  if (!agent || !name) return std::nullopt;
  Member member;
  member.agentId = std::move(*agent);
  member.name = std::move(*name);
  member.agentType = stringField(element, "agentType");
  member.model = stringField(element, "model");
  member.color = stringField(element, "color");
  member.joinedAt = millisField(element, "joinedAt");
  member.cwd = stringField(element, "cwd").value_or("");
  member.worktreePath = stringField(element, "worktreePath");
  member.sessionId = stringField(element, "sessionId");
  member.leaseId = stringField(element, "leaseId");
  member.backendType = stringField(element, "backendType").value_or(std::string(kInProcessBackend));
  member.mode = stringField(element, "mode");
  if (auto active = element.find("isActive"); active != element.end() && active->is_boolean()) {
    member.isActive = active->get<bool>();
  }
  member.extraFields = extraFields(element, kMemberKeys);
  return member;
}

std::optional<TeamConfig> readConfig(std::string_view text) {
  // The strict reader decides what is a configuration: the whole file, no
  // key twice in any object.
  auto kind = tools::jsonKind(text);
  if (!kind) {
    if (kind.error() == Error::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  if (*kind != tools::CanonicalValue::Kind::object) return std::nullopt;
  Json document = Json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;

  auto name = stringField(document, "name");
  auto lead = stringField(document, "leadAgentId");
  if (!name || !lead) return std::nullopt;
  TeamConfig config;
  config.name = std::move(*name);
  config.leadAgentId = std::move(*lead);
  config.description = stringField(document, "description");
  config.leadSessionId = stringField(document, "leadSessionId");
  config.createdAt = millisField(document, "createdAt");
  if (auto members = document.find("members"); members != document.end() && members->is_array()) {
    for (const Json& element : *members) {
      auto member = readMember(element);
      if (!member) continue;
      if (config.findMember(member->name) != nullptr) return std::nullopt;
      config.members.push_back(std::move(*member));
    }
  }
  config.extraFields = extraFields(document, kConfigKeys);
  return config;
}

// ---- Writing --------------------------------------------------------------

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void text(std::string_view key, std::string_view value) {
    this->key(key);
    json::writeQuoted([this](std::string_view piece) { out_ += piece; }, value);
  }
  void optionalText(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void integer(std::string_view key, std::int64_t value) {
    this->key(key);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void boolean(std::string_view key, bool value) {
    this->key(key);
    out_ += value ? "true" : "false";
  }
  void extras(const std::vector<ExtraField>& fields) {
    for (const ExtraField& field : fields) {
      key(field.key);
      out_ += field.json;
    }
  }
  // Writes the key and leaves the value to the caller.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::writeQuoted([this](std::string_view piece) { out_ += piece; }, name);
    out_ += ':';
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendMember(std::string& out, const Member& member) {
  ObjectWriter object(out);
  object.text("agentId", member.agentId);
  object.text("name", member.name);
  object.optionalText("agentType", member.agentType);
  object.optionalText("model", member.model);
  object.optionalText("color", member.color);
  object.integer("joinedAt", member.joinedAt);
  object.text("cwd", member.cwd);
  object.optionalText("worktreePath", member.worktreePath);
  object.optionalText("sessionId", member.sessionId);
  object.optionalText("leaseId", member.leaseId);
  object.text("backendType", member.backendType);
  object.boolean("isActive", member.isActive);
  object.optionalText("mode", member.mode);
  object.extras(member.extraFields);
  object.close();
}

bool pathExists(std::string_view path) {
  std::string terminated(path);
  return ::access(terminated.c_str(), F_OK) == 0;
}

// Takes the lock, runs `change` on the parsed configuration and releases the
// lock on every path.
template <typename Change>
std::expected<void, Error> withLockedConfig(std::string_view path, Change&& change) {
  auto lock = file_lock::acquire(path, file_lock::kDefaultOptions);
  if (!lock) {
    if (lock.error() == Error::NoParentDir) return std::unexpected(Error::TeamNotFound);
    return std::unexpected(lock.error());
  }
  std::expected<void, Error> result;
  try {
    auto config = TeamConfig::parse(path);
    result = config ? change(*config) : std::unexpected(Error::TeamNotFound);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(Error::OutOfMemory);
  }
  file_lock::release(*lock);
  return result;
}

}  // namespace

bool isPlainName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::expected<std::string, Error> teamDirPath(std::string_view stateRoot,
                                              std::string_view teamName) {
  return teamDirChecked(stateRoot, teamName, 0);
}

std::expected<std::string, Error> configPath(std::string_view stateRoot,
                                             std::string_view teamName) {
  auto path = teamDirChecked(stateRoot, teamName, kConfigSuffix.size());
  if (path) path->append(kConfigSuffix);
  return path;
}

std::expected<std::string, Error> inboxPath(std::string_view stateRoot, std::string_view teamName,
                                            std::string_view memberName) {
  if (!isPlainName(memberName)) return std::unexpected(Error::InvalidTeamConfig);
  auto path = teamDirChecked(stateRoot, teamName,
                             kInboxesInfix.size() + memberName.size() + kInboxSuffix.size());
  if (path) path->append(kInboxesInfix).append(memberName).append(kInboxSuffix);
  return path;
}

std::optional<std::string> agentId(std::string_view memberName, std::string_view teamName,
                                   std::size_t capacity) {
  const std::size_t length = memberName.size() + 1 + teamName.size();
  if (length > capacity) return std::nullopt;
  std::string id;
  id.reserve(length);
  id.append(memberName).append("@").append(teamName);
  return id;
}

std::expected<void, Error> Member::clone(TeamConfig& config, const Member& member) {
  try {
    Member copy = member;
    config.members.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::optional<TeamConfig> TeamConfig::parse(std::string_view path) {
  try {
    auto text = fs::readSmallFile(path);
    if (!text) return std::nullopt;
    return readConfig(*text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string TeamConfig::toJson() const {
  std::string out;
  ObjectWriter object(out);
  object.text("name", name);
  object.optionalText("description", description);
  object.integer("createdAt", createdAt);
  object.text("leadAgentId", leadAgentId);
  object.optionalText("leadSessionId", leadSessionId);
  object.key("members");
  out += '[';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    appendMember(out, members[i]);
  }
  out += ']';
  object.extras(extraFields);
  object.close();
  return out;
}

std::expected<void, Error> TeamConfig::write(std::string_view path) const {
  std::string text;
  try {
    text = toJson();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return fs::writeFileAtomic(path, text);
}

const Member* TeamConfig::findMember(std::string_view memberName) const noexcept {
  for (const Member& member : members) {
    if (member.name == memberName) return &member;
  }
  return nullptr;
}

std::expected<void, Error> registerMember(std::string_view path, const Membership& membership) {
  if (path.empty() || path.size() >= kPathCapacity || path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::BadPath);
  }
  if (!pathExists(path)) return std::unexpected(Error::TeamNotFound);

  return withLockedConfig(path, [&](TeamConfig& config) -> std::expected<void, Error> {
    if (const Member* existing = config.findMember(membership.memberName)) {
      const bool same =
          existing->sessionId == membership.sessionId && existing->leaseId == membership.leaseId;
      if (!same) return std::unexpected(Error::InvalidTeamConfig);
      return config.write(path);
    }
    auto id = agentId(membership.memberName, membership.teamName);
    if (!id) return std::unexpected(Error::InvalidTeamConfig);
    Member member;
    member.agentId = std::move(*id);
    member.name = std::string(membership.memberName);
    member.sessionId = std::string(membership.sessionId);
    member.leaseId = std::string(membership.leaseId);
    member.backendType = std::string(kProcessBackend);
    member.isActive = true;
    auto added = Member::clone(config, member);
    if (!added) return added;
    return config.write(path);
  });
}

}  // namespace varnell::team
