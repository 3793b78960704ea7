// Reading log files in the tests: lines as ordered JSON objects, plus a file
// layer whose writes can be blocked or made to fail.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/logging/engine.hpp"

namespace logging_testing {

// Every line of the file parsed in member order; a line that is not JSON
// becomes a string holding its text.
std::vector<nlohmann::ordered_json> readLines(const std::string& path);

// The members of an object in order.
std::vector<std::string> memberNames(const nlohmann::ordered_json& object);

// The log of the test process itself, installed as an execution process's
// into a temporary folder on first use; every record written so far (after
// a flush), in order.
std::vector<nlohmann::ordered_json> processLogRecords();

// The messages of the free-text records among them.
std::vector<std::string> processLogMessages();

// A header for engines started by the tests.
contract::Fields testHeader();

// The system's files, with writes that can be held or made to fail.
class ControlledIo : public engine::FileIo {
 public:
  std::int64_t writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset) override;

  // Holds every later write until release().
  void hold();
  void release();
  // True once a write is being held.
  bool waitHeld();
  void setFailing(bool failing);
  int writes();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
  bool failing_ = false;
  int writes_ = 0;
};

}  // namespace logging_testing
