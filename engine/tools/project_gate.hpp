// What the project rule gate is told about a tool call, and what the model is
// told when the gate blocks it.
//
// Before a call is dispatched, tool call execution describes it to the run's
// project rule gate in a ProjectRequest: SHA-256 digests of the target path,
// of the file's current content and of the text a Write or Edit would put
// there, so that the rule checker can judge a write without seeing any
// content. A blocked call is answered with a project_rule_blocked tool error,
// with or without the recovery contract that tells the model to redo a
// Write as an exact Edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/rules/digest.hpp"

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::tools::exec {

// Files larger than this are not read for a digest or an exact Edit.
inline constexpr std::size_t kProjectFileLimit = 16777216;

struct ProjectRequest {
  std::string_view callId;    // borrowed
  std::string_view toolName;  // the classified name; borrowed
  std::uint64_t argumentsLength = 0;
  std::uint8_t owner = 0;       // the context's owner byte
  bool observationOff = false;  // the context's observation flag is clear
  mutations::FileTargetKind fileTargetKind = mutations::FileTargetKind::none;
  // Digests are 64 lowercase hexadecimal digits; one that is not present is
  // 64 zero bytes.
  digest::HexDigest pathDigest{};  // of the normalised target path
  bool pathDigestPresent = false;
  digest::HexDigest fileDigest{};  // of the target file's current content
  std::uint8_t fileState = 0;      // 1 when the file digest was computed
  digest::HexDigest contentDigest{};  // of a Write's "content"
  bool contentDigestPresent = false;
  digest::HexDigest oldTextDigest{};  // of an Edit's "old_string"
  bool oldTextDigestPresent = false;
  digest::HexDigest newTextDigest{};  // of an Edit's "new_string"
  bool newTextDigestPresent = false;
  bool mutationTool = false;  // Write, Edit or NotebookEdit
  bool fileTargetFlag = false;
};

// Describes a call to the project rule gate. Reads the context's owner
// byte, observation flag, home and working directory and path-style flag.
// Never fails: anything that cannot be computed (arguments without a path,
// a path that does not normalise, a file that is not a single-link regular
// file of at most kProjectFileLimit bytes, a file that changes while it is
// read, memory) leaves the digests concerned absent. Only "Write" and
// "Edit" get digests. The request borrows the call id and the tool name.
ProjectRequest buildProjectRequest(std::string_view callId, std::string_view toolName,
                                   std::string_view arguments, const ToolContext& context);

// The whole content of the file at an absolute path, when it is a regular
// file with exactly one link and at most kProjectFileLimit bytes that stays
// so while it is read (same size before, after and as read). The path is
// opened read-only, close-on-exec, without following a final symbolic link
// and without blocking, so a FIFO or a device never holds the call up; a
// path of more than 1024 bytes is not opened. OutOfMemory when the content
// cannot be held; every other failure is ProjectExactEditTargetUnavailable.
std::expected<std::string, Error> readProjectTargetFile(const std::string& path);

// {"error":{"code":"project_rule_blocked","category":"safety","detail":...,
// "recoverable":false,"recovery":{...}}}: the blocked result that tells the
// model to redo the change as an exact Edit of the existing file.
std::string projectBlockedRecoveryResult(std::string_view toolName);

// The blocked result without recovery contract; for a target that is not a
// regular file (kind 3) or could not be observed (kind 4) the detail says
// what to check. A kind above 4 stops the process.
std::string projectBlockedResult(std::string_view toolName, mutations::FileTargetKind kind);

// WARN, scope "agent", with the request id:
// "project synthesized exact Edit lacked recovery admission name=<name> id=<id>".
void logExactEditLackedAdmission(std::string_view requestId, std::string_view toolName,
                                 std::string_view callId);

// WARN, scope "agent", with the request id:
// "project exact-Edit synthesis failed closed name=<name> id=<id> err=<error>".
void logExactEditFailedClosed(std::string_view requestId, std::string_view toolName,
                              std::string_view callId, std::string_view errorName);

}  // namespace varnell::tools::exec
