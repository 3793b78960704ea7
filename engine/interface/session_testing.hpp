// The records of a plain session for tests that create sessions through the
// function tables. Header only; include it from *_test.cpp files alone.
#pragma once

#include <string>

#include "engine/interface/varnell.h"

namespace varnell::testing {

inline StringV1 stringOf(const std::string& s) {
  return StringV1{s.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A runtime with no tools, connectors or extensions.
inline std::uint32_t createPlainRuntime(const VarnellApi* api, VarnellRuntime** out, BytesV1* out_error) {
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  return api->runtime->runtime_create(&config, nullptr, out, out_error);
}

// Messages API, accept-edits mode, unsandboxed shell, with the given key,
// workspace root and model (borrowed: they must outlive the records). The
// caller adds callbacks and anything else before session_create.
struct SessionRecords {
  SessionConfigV1 config{};
  SessionHostConfigV1 host{};
  SessionCallbacksV1 callbacks{};

  SessionRecords(const std::string& key, const std::string& workspace, const std::string& model) {
    config.struct_size = sizeof config;
    config.host_config = &host;
    config.model = stringOf(model);
    host.struct_size = sizeof host;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = 3;
    host.api_key = stringOf(key);
    host.workspace_root = stringOf(workspace);
    callbacks.struct_size = sizeof callbacks;
  }
  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;
};

}  // namespace varnell::testing
