// The records of a plain session for tests that create sessions through the
// function tables, and the records of a checkpoint export. Header only; include it from *_test.cpp files alone.
#pragma once

#include <cstdint>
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

// A host sink that keeps what it is given; it refuses the call numbered
// `refuseAt` (from 0).
struct Sink {
  std::string bytes;
  std::uint64_t calls = 0;
  long refuseAt = -1;

  static std::int32_t write(void* context, const std::uint8_t* data, std::uint64_t length) {
    auto* self = static_cast<Sink*>(context);
    if (static_cast<long>(self->calls) == self->refuseAt) return -1;
    self->bytes.append(reinterpret_cast<const char*>(data), length);
    ++self->calls;
    return 0;
  }
};

// Fresh limits and sink records for one export.
struct ExportRecords {
  CheckpointLimitsV1 limits{};
  CheckpointSinkV1 sink{};
  CheckpointExportV1 config{};
  Sink host;

  explicit ExportRecords(std::uint32_t chunk = 1048576) {
    limits.struct_size = sizeof limits;
    limits.max_stream_bytes = 1073741824;
    limits.max_section_bytes = 1073741824;
    limits.max_text_bytes = 16777216;
    limits.max_messages = 1000000;
    limits.max_blocks_per_message = 4096;
    limits.chunk_bytes = chunk;
    sink.struct_size = sizeof sink;
    sink.context = &host;
    sink.write = &Sink::write;
    config.struct_size = sizeof config;
    config.limits = &limits;
    config.sink = &sink;
  }
};

}  // namespace varnell::testing
