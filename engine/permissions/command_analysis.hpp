// Whether a shell command line only reads: a lexer of our own splits the
// line into simple commands and words, and each simple command must be a
// known read-only program used with harmless options. Anything not
// positively recognised is "may write". Nothing here allocates, runs or
// expands anything.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varnell::command_analysis {

// One word of a simple command, quotes removed and escapes resolved.
struct Word {
  std::string_view text;
  bool expansion = false;  // holds "$name", "$1", "$?" and the like
  bool glob = false;       // holds an unquoted "*", "?", "[", "{" or "}"
};

// Per command line; both start false.
struct LineFlags {
  bool cdSeen = false;
  bool gitSeen = false;
};

// Grammar 0 is the Bourne shell's. Grammar 1 (PowerShell) and 2 (cmd) are
// never judged read-only here.
bool isReadOnlyCommandLine(std::uint8_t grammar, std::string_view text) noexcept;
// The grammar of the cached platform shell: 0 for sh and bash, 1 for
// PowerShell, 2 for cmd.
std::uint8_t platformGrammar() noexcept;

bool isReadOnlySimpleCommand(std::span<const Word> words, unsigned depth,
                             LineFlags& flags) noexcept;
// The words after "git" / "rg".
bool isReadOnlyGitCommand(std::span<const Word> args) noexcept;
bool isReadOnlyRgCommand(std::span<const Word> args) noexcept;
bool isReadOnlySedScript(std::string_view script) noexcept;

}  // namespace varnell::command_analysis
