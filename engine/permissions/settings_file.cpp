#include "engine/permissions/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/log.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/base/unique_fd.hpp"

namespace varnell::permissions::settings {
namespace {

using tools::CanonicalValue;

// Two persists of one file must not lose either addition.
std::mutex& persistLock() {
  static std::mutex lock;
  return lock;
}

void writeAllow(std::string& out, const CanonicalValue* allow, std::string_view toolName) {
  out += "\"allow\":[";
  bool first = true;
  bool present = false;
  if (allow != nullptr && allow->kind == CanonicalValue::Kind::array) {
    for (const CanonicalValue& item : allow->items) {
      if (!first) out += ',';
      first = false;
      writeJsonValue(out, item);
      present = present || (item.kind == CanonicalValue::Kind::string && item.text == toolName);
    }
  }
  if (!present) {
    if (!first) out += ',';
    json::appendQuoted(out, toolName);
  }
  out += ']';
}

void writePermissions(std::string& out, const CanonicalValue& permissions, std::string_view toolName) {
  out += '{';
  if (permissions.kind != CanonicalValue::Kind::object) {
    writeAllow(out, nullptr, toolName);
    out += '}';
    return;
  }
  bool sawAllow = false;
  for (std::size_t i = 0; i < permissions.keys.size(); ++i) {
    if (i > 0) out += ',';
    if (permissions.keys[i] == "allow") {
      sawAllow = true;
      writeAllow(out, &permissions.items[i], toolName);
      continue;
    }
    json::appendQuoted(out, permissions.keys[i]);
    out += ':';
    writeJsonValue(out, permissions.items[i]);
  }
  if (!sawAllow) {
    if (!permissions.keys.empty()) out += ',';
    writeAllow(out, nullptr, toolName);
  }
  out += '}';
}

}  // namespace

void writeJsonValue(std::string& out, const CanonicalValue& value) {
  switch (value.kind) {
    case CanonicalValue::Kind::null:
      out += "null";
      break;
    case CanonicalValue::Kind::boolean:
      out += value.boolean ? "true" : "false";
      break;
    case CanonicalValue::Kind::integer:
      out += std::to_string(value.integer);
      break;
    case CanonicalValue::Kind::floating:
      if (value.text.empty()) {
        char number[32];
        std::snprintf(number, sizeof number, "%.17g", value.floating);
        out += number;
      } else {
        out += value.text;
      }
      break;
    case CanonicalValue::Kind::numberText:
      out += value.text;
      break;
    case CanonicalValue::Kind::string:
      json::appendQuoted(out, value.text);
      break;
    case CanonicalValue::Kind::array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        writeJsonValue(out, value.items[i]);
      }
      out += ']';
      break;
    case CanonicalValue::Kind::object:
      out += '{';
      for (std::size_t i = 0; i < value.keys.size(); ++i) {
        if (i > 0) out += ',';
        json::appendQuoted(out, value.keys[i]);
        out += ':';
        writeJsonValue(out, value.items[i]);
      }
      out += '}';
      break;
  }
}

std::expected<void, PersistError> writeFile(const std::string& path, std::string_view text) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!fs::writeFileAtomic(path, text)) return std::unexpected(PersistError::WriteFailed);
  if (!existed) ::chmod(path.c_str(), 0644);
  return {};
}

void printPersistedNotice(std::string_view path) {
  std::string line = "\x1b[2m(persisted to ";
  line += path;
  line += ")\x1b[0m\n";
  util::log::writeStderr(line);
}

std::expected<std::string, PersistError> persistAllowRule(std::string_view projectRoot, std::string_view homeDirectory,
                                                   std::string_view toolName) {
  try {
    std::string path = projectRoot.empty() ? std::string(homeDirectory) + "/.duvide/settings.json"
                                           : std::string(projectRoot) + "/.duvide/settings.local.json";
    if (path.size() > 1024) return std::unexpected(PersistError::PathTooLong);
    const std::lock_guard lock(persistLock());
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);

    std::string text;
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno != ENOENT) return std::unexpected(PersistError::WriteFailed);
      text = "{\"permissions\":{\"allow\":[";
      json::appendQuoted(text, toolName);
      text += "]}}\n";
    } else {
      auto existing = fs::readAllFd(fd.get(), 64u << 20);
      if (!existing) {
        return std::unexpected(existing.error() == Error::OutOfMemory ? PersistError::OutOfMemory : PersistError::WriteFailed);
      }
      auto document = tools::parseCanonicalJson(*existing);
      if (!document) {
        if (document.error() == Error::OutOfMemory) return std::unexpected(PersistError::OutOfMemory);
        return std::unexpected(PersistError::MalformedSettings);
      }
      const CanonicalValue& root = document->root;
      if (root.kind != CanonicalValue::Kind::object || document->overLimits) {
        return std::unexpected(PersistError::MalformedSettings);
      }
      text = "{";
      bool sawPermissions = false;
      for (std::size_t i = 0; i < root.keys.size(); ++i) {
        if (i > 0) text += ',';
        json::appendQuoted(text, root.keys[i]);
        text += ':';
        if (root.keys[i] == "permissions") {
          sawPermissions = true;
          writePermissions(text, root.items[i], toolName);
        } else {
          writeJsonValue(text, root.items[i]);
        }
      }
      if (!sawPermissions) {
        if (!root.keys.empty()) text += ',';
        text += "\"permissions\":";
        writePermissions(text, CanonicalValue{}, toolName);
      }
      text += "}\n";
    }
    if (auto written = writeFile(path, text); !written) return std::unexpected(written.error());
    return path;
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistError::OutOfMemory);
  }
}

}  // namespace varnell::permissions::settings
