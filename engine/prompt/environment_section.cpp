#include "engine/prompt/environment_section.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace varnell::prompt {
namespace {

// The probe path "<dir>/.git" with its terminator must fit this buffer, so a
// directory of more than 1050 bytes is never probed.
constexpr std::size_t kProbeBufferBytes = 1056;
constexpr std::string_view kGitSuffix = "/.git";
constexpr std::size_t kOsVersionBufferBytes = 256;

struct Cutoff {
  std::string_view family;
  std::string_view cutoff;
};

// The first family the model name contains (ignoring ASCII case) decides;
// the longer names come before the names they extend.
constexpr std::array<Cutoff, 7> kCutoffs{{
    {"duvide-sonnet-4-6", "August 2025"},
    {"duvide-opus-4-7", "January 2026"},
    {"duvide-opus-4-6", "May 2025"},
    {"duvide-opus-4-5", "May 2025"},
    {"duvide-haiku-4", "February 2025"},
    {"duvide-opus-4", "January 2025"},
    {"duvide-sonnet-4", "January 2025"},
}};

constexpr std::string_view kIdentityLine =
    " - Quillmark is a local, single-binary CLI agent for software engineering that runs on the "
    "user's own machine.\n";

bool insideGitRepository(std::string_view workspaceRoot) {
  if (workspaceRoot.empty()) return false;
  std::array<char, kProbeBufferBytes> probe{};
  std::string_view dir = workspaceRoot;
  for (;;) {
    if (dir.size() + kGitSuffix.size() + 1 > probe.size()) return false;
    std::memcpy(probe.data(), dir.data(), dir.size());
    std::memcpy(probe.data() + dir.size(), kGitSuffix.data(), kGitSuffix.size());
    probe[dir.size() + kGitSuffix.size()] = '\0';
    if (::access(probe.data(), F_OK) == 0) return true;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string_view::npos) return false;
    if (slash == 0) {
      if (dir == "/") return false;
      dir = "/";
    } else {
      dir = dir.substr(0, slash);
    }
  }
}

std::string_view shellName(const char* shell) {
  if (shell == nullptr) return "unknown";
  const std::string_view value(shell);
  for (std::string_view name : {"zsh", "bash", "fish"}) {
    if (value.find(name) != std::string_view::npos) return name;
  }
  return value;
}

std::string osVersion() {
  struct utsname info {};
  if (::uname(&info) != 0) return "unknown";
  const std::string_view system(info.sysname);
  const std::string_view release(info.release);
  if (system.size() + 1 + release.size() + 1 > kOsVersionBufferBytes) return std::string(system);
  std::string out(system);
  out.push_back(' ');
  out.append(release);
  return out;
}

char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  auto equal = [](char a, char b) { return lowerAscii(a) == lowerAscii(b); };
  return !std::ranges::search(haystack, needle, equal).empty();
}

std::optional<std::string_view> knowledgeCutoff(std::string_view model) {
  for (const Cutoff& row : kCutoffs) {
    if (containsIgnoringCase(model, row.family)) return row.cutoff;
  }
  return std::nullopt;
}

}  // namespace

std::string currentPlatform() {
  struct utsname info {};
  if (::uname(&info) != 0) return "unknown";
  std::string out(info.sysname);
  std::ranges::transform(out, out.begin(), lowerAscii);
  return out;
}

std::string writeEnvironmentSection(std::string_view model, std::string_view workspaceRoot,
                                    bool identityKept) {
  std::string out;
  out.append("# Environment\n");
  out.append("You have been invoked in the following environment: \n");
  out.append(" - Primary working directory: ");
  out.append(workspaceRoot);
  out.append("\n  - Is a git repository: ");
  out.append(insideGitRepository(workspaceRoot) ? "true" : "false");
  out.append("\n - Platform: ");
  out.append(currentPlatform());
  out.append("\n - Shell: ");
  out.append(shellName(std::getenv("SHELL")));
  out.append("\n - OS Version: ");
  out.append(osVersion());
  out.append("\n - You are powered by the model ");
  out.append(model);
  out.append(".\n");
  if (auto cutoff = knowledgeCutoff(model)) {
    out.append(" - Assistant knowledge cutoff is ");
    out.append(*cutoff);
    out.append(".\n");
  }
  if (identityKept) out.append(kIdentityLine);
  return out;
}

}  // namespace varnell::prompt
