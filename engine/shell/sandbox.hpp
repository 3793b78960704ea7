// The sandbox settings of an engine session: whether and how shell commands
// and the engine's helper programs run confined. Read by the command runner,
// the sandbox preparation, the sandboxed helpers and the permission layer's
// sandbox choice; none of them changes them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnell::shell::sandbox {

struct SandboxSettings {
  // Temporary directory for sandboxed commands.
  std::optional<std::string> temp_dir;
  // False: the platform's default temporary directories are writable. True:
  // only temp_dir is (none when it is absent), and a present temp_dir is
  // exported to the command as TMPDIR, TMP and TEMP.
  bool temp_dir_set = false;
  // Further writable paths; a leading "~" is expanded.
  std::vector<std::string> write_paths;
  // Paths that stay read-only even inside a writable directory (messages
  // call this setting "denyWrite").
  std::vector<std::string> deny_write;
  // Paths the command may not read.
  std::vector<std::string> deny_read;
  // Network restrictions. Their entries are not interpreted here: any entry
  // in either list cuts the network under bubblewrap.
  std::vector<std::string> network_list_1;
  std::vector<std::string> network_list_2;
  // Command names that always run without the sandbox.
  std::vector<std::string> excluded_commands;
  // Sandboxing is on (file tools then open files through the sandboxed
  // helper).
  bool enabled = false;
  // With no sandbox mechanism available a command is refused instead of run
  // unconfined.
  bool required = false;
  // The Bash parameter dangerouslyDisableSandbox is honoured.
  bool allow_disable = false;
  // A Bash command that will run sandboxed is allowed without asking.
  bool auto_allow_bash_if_sandboxed = false;
};

}  // namespace varnell::shell::sandbox
