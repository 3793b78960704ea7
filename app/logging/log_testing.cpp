#include "app/logging/log_testing.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/logging/logging.hpp"
#include "engine/base/test_support.hpp"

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

namespace {

class ProcessLog {
 public:
  static ProcessLog& get() {
    static ProcessLog log;
    return log;
  }
  ~ProcessLog() { logging::close(logging::deadline(2000)); }
  const std::string& path() const { return dir_.path(); }

 private:
  ProcessLog() : dir_("process-log-") {
    auto options = logging::executionOptions(dir_.path(), "00112233445566778899aabbccddeeff");
    logging::install(engine::ProcessKind::execution, *options);
  }
  varnell::testing::TempDir dir_;
};

}  // namespace

std::vector<nlohmann::ordered_json> processLogRecords() {
  ProcessLog& log = ProcessLog::get();
  logging::flush(logging::deadline(5000));
  std::vector<nlohmann::ordered_json> records;
  for (const auto& entry : std::filesystem::directory_iterator(log.path())) {
    if (entry.path().extension() != ".log") continue;
    for (auto& line : readLines(entry.path().string())) records.push_back(std::move(line));
  }
  return records;
}

std::vector<std::string> processLogMessages() {
  std::vector<std::string> messages;
  for (const auto& record : processLogRecords()) {
    if (record.is_object() && record["fields"].contains("message")) {
      messages.push_back(record["fields"]["message"].get<std::string>());
    }
  }
  return messages;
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
