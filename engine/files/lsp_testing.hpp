// Test plumbing for the language-server tests: the scripted server put on
// PATH under a server's command name, its received-message log, and PATH
// set for the length of a test. Include it from *_test.cpp files alone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::lsp::testing {

// A folder of scripted servers; install() puts one under a command name
// with its script.
class ScriptedServers {
 public:
  std::string install(const std::string& command, const std::string& script = "{}") {
    const std::string path = dir_ / command;
    ::unlink(path.c_str());
    if (::symlink(HARROWBY_SCRIPTED_LSP_SERVER, path.c_str()) != 0) std::abort();
    varnell::testing::writeText(path + ".script", script);
    return path;
  }
  const std::string& dir() const { return dir_.path(); }

  // The message bodies the server received, one per line.
  std::vector<std::string> received(const std::string& command) const {
    std::vector<std::string> lines;
    std::istringstream in(varnell::testing::readText(dir_ / (command + ".log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Polls the log until a received body contains `needle` (at most 10 s).
  bool awaitReceived(const std::string& command, const std::string& needle) const {
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& line : received(command)) {
        if (line.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  varnell::testing::TempDir dir_{"lsp-bin-"};
};

// PATH replaced for one scope.
class PathScope {
 public:
  explicit PathScope(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~PathScope() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A folder that counts as a git work tree (it holds ".git").
inline void makeRepo(const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/.git").c_str(), 0755);
}

inline void makeDirs(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

}  // namespace varnell::lsp::testing
