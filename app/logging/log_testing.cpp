#include "app/logging/log_testing.hpp"

#include <chrono>
#include <fstream>

namespace logging_testing {

std::vector<nlohmann::ordered_json> readLines(const std::string& path) {
  std::vector<nlohmann::ordered_json> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    lines.push_back(parsed.is_discarded() ? nlohmann::ordered_json(line) : parsed);
  }
  return lines;
}

std::vector<std::string> memberNames(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

contract::Fields testHeader() {
  contract::Header header;
  header.os = "linux";
  header.osVersion = "12";
  header.uiLanguage = contract::LanguageTag::init("en-US");
  return contract::Fields::header(header);
}

std::int64_t ControlledIo::writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset) {
  {
    std::unique_lock guard(lock_);
    ++writes_;
    if (hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !hold_; });
      held_ = false;
    }
    if (failing_) return -1;
  }
  return FileIo::writeAt(fd, bytes, size, offset);
}

void ControlledIo::hold() {
  std::lock_guard guard(lock_);
  hold_ = true;
}

void ControlledIo::release() {
  std::lock_guard guard(lock_);
  hold_ = false;
  changed_.notify_all();
}

bool ControlledIo::waitHeld() {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return held_; });
}

void ControlledIo::setFailing(bool failing) {
  std::lock_guard guard(lock_);
  failing_ = failing;
}

int ControlledIo::writes() {
  std::lock_guard guard(lock_);
  return writes_;
}

}  // namespace logging_testing
