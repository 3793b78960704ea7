/*
 * Varnell, the agent engine: its C function interface.
 *
 * A host reaches the whole engine through velnor_varnell_get_api(1), which
 * returns a constant root table of function pointers. Every operation returns
 * a status code (VARNELL_STATUS_*) and, on failure, a message in the host's
 * out_error byte string, which the host releases with the root table's
 * free_bytes.
 *
 * Records begin with a u32 struct_size that must match exactly and a u32
 * reserved word that must be 0; strings are pointer and u64 length pairs of
 * UTF-8 without terminator; records are borrowed for the duration of a call.
 *
 * This header is plain C (C11) and may be included from C or C++.
 */
#ifndef VARNELL_H
#define VARNELL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNELL_ABI_MAJOR 1u
#define VARNELL_ABI_REVISION 30u

/* Status codes. */
#define VARNELL_STATUS_OK 0u
#define VARNELL_STATUS_INVALID_ARGUMENT 1u
#define VARNELL_STATUS_OUT_OF_MEMORY 2u
#define VARNELL_STATUS_BUSY 3u
#define VARNELL_STATUS_STALE_RUN 4u
#define VARNELL_STATUS_ABORT_TOO_LATE 5u
#define VARNELL_STATUS_INVALID_STATE 6u
#define VARNELL_STATUS_INTERNAL 7u
#define VARNELL_STATUS_CALLBACK_FAILED 8u
#define VARNELL_STATUS_UNCLASSIFIED 9u
#define VARNELL_STATUS_RESOURCE_LIMIT 10u
#define VARNELL_STATUS_SKILL_CATALOG_INVALID 11u
#define VARNELL_STATUS_STALE_SKILL_CATALOG 12u
#define VARNELL_STATUS_SKILL_NOT_FOUND 13u
#define VARNELL_STATUS_INVALID_SKILL_ARGUMENTS 14u
#define VARNELL_STATUS_SKILL_POLICY_VIOLATION 15u
#define VARNELL_STATUS_SKILL_UNAVAILABLE 16u
#define VARNELL_STATUS_STALE_COMPACT_OPERATION 17u
#define VARNELL_STATUS_CHECKPOINT_BUDGET_REQUIRED 18u
#define VARNELL_STATUS_CHECKPOINT_CORRUPT 19u
#define VARNELL_STATUS_CHECKPOINT_UNSUPPORTED 20u
#define VARNELL_STATUS_CHECKPOINT_INCOMPATIBLE 21u
#define VARNELL_STATUS_CHECKPOINT_IO_FAILED 22u
#define VARNELL_STATUS_LOGICAL_SESSION_CONFLICT 23u
#define VARNELL_STATUS_MCP_CATALOG_NOT_REFRESHED 24u
#define VARNELL_STATUS_INVALID_MCP_SELECTION 25u
#define VARNELL_STATUS_RESERVED_26 26u
#define VARNELL_STATUS_SKILL_CATALOG_INCOMPLETE 27u
#define VARNELL_STATUS_IMAGE_INPUT_UNSUPPORTED 28u
#define VARNELL_STATUS_IMAGE_INPUT_UNKNOWN 29u
#define VARNELL_STATUS_GOAL_CONFLICT 30u
#define VARNELL_STATUS_MESSAGE_POSITION_OUT_OF_RANGE 31u
#define VARNELL_STATUS_NOT_A_USER_MESSAGE 32u
#define VARNELL_STATUS_MESSAGE_POSITION_COMPACTED 33u

/* A byte string owned by the engine once filled; released with free_bytes.
 * An empty string has length 0 and owns no memory. */
typedef struct BytesV1 {
  uint8_t* ptr;
  uint64_t len;
} BytesV1;

/* A borrowed input string (pointer and length; a null pointer only with
 * length 0). Same layout as BytesV1. */
typedef struct StringV1 {
  const uint8_t* ptr;
  uint64_t len;
} StringV1;

/* Opaque engine objects. */
typedef struct VarnellRuntime VarnellRuntime;
typedef struct VarnellSessionHandle VarnellSessionHandle;
typedef struct VarnellSkillCatalog VarnellSkillCatalog;

/* Input records. */

/* Runtime creation. */
typedef struct McpConnectorV1 McpConnectorV1;

/* Second argument of runtime_create (72 bytes); null means no plugin roots
 * and no host streaming tools. */
typedef struct PluginRootV1 {
  uint32_t struct_size; /* 48 */
  uint32_t layer;       /* 1 to 5 */
  StringV1 path;        /* absolute, 1 to 1023 bytes */
  uint64_t reserved[3];
} PluginRootV1;

typedef struct HostToolV1 HostToolV1;

typedef struct RuntimeExtensionsV1 {
  uint32_t struct_size; /* 72 */
  uint32_t reserved;
  const PluginRootV1* plugin_roots;
  uint64_t plugin_root_count; /* at most 64 */
  const HostToolV1* host_stream_tools;
  uint64_t host_stream_tool_count; /* at most 1024 */
  uint64_t reserved_tail[4];
} RuntimeExtensionsV1;

/* The record handed to a host tool on every call (56 bytes). */
typedef struct HostCallV1 {
  uint64_t struct_size; /* 56 */
  uint64_t invocation_word5;
  const void* invocation_word1;
  const void* invocation_block; /* 24 bytes */
  uint64_t invocation_block_size; /* 24 */
  uint64_t reserved[2];
} HostCallV1;

/* What a host tool answers; the host owns the bytes until release. */
typedef struct HostResultV1 {
  const uint8_t* ptr;
  uint64_t len;
} HostResultV1;

/* Returns 0 taken, 1 cancelled, 2 cap reached, 3 write failure, 4 closed. */
typedef uint32_t (*VarnellChunkSinkFn)(void* sink_state, const uint8_t* chunk, uint64_t chunk_len);

/* Where a host streaming tool writes its output (56 bytes). */
typedef struct HostChunkSinkV1 {
  uint64_t struct_size; /* 56 */
  void* sink_state;
  VarnellChunkSinkFn sink;
  uint64_t total_cap; /* 134217728 */
  uint64_t reserved[3];
} HostChunkSinkV1;

typedef uint32_t (*VarnellHostToolExecuteFn)(void* context, const HostCallV1* call,
                                             const uint8_t* arguments, uint64_t arguments_len,
                                             HostResultV1* result);
typedef uint32_t (*VarnellHostStreamToolExecuteFn)(void* context, const HostCallV1* call,
                                                   const uint8_t* arguments,
                                                   uint64_t arguments_len,
                                                   const HostChunkSinkV1* sink,
                                                   uint32_t* stream_status, HostResultV1* result);
typedef void (*VarnellHostToolReleaseFn)(void* context, HostResultV1* result);

/* A host tool or host streaming tool (96 bytes each): a host tool fills
 * execute, a host streaming tool stream_execute. */
struct HostToolV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved;
  void* context;
  StringV1 name;
  StringV1 description;
  StringV1 input_schema; /* JSON */
  union {
    VarnellHostToolExecuteFn execute;
    VarnellHostStreamToolExecuteFn stream_execute;
  };
  VarnellHostToolReleaseFn release;
  uint64_t reserved_tail[2];
};
typedef HostToolV1 HostStreamToolV1;

/* Connector limits of a runtime (64 bytes); null selects 64, 24, 4096. */
typedef struct ConnectorLimitsV1 {
  uint32_t struct_size; /* 64 */
  uint32_t reserved;
  uint64_t max_connectors;   /* 1 to 64 */
  uint64_t max_server_id;    /* 1 to 24 */
  uint64_t third_limit;      /* 1 to 4096 */
  uint64_t reserved_tail[4];
} ConnectorLimitsV1;

/* The nine limits of one connector (96 bytes); null selects the defaults. */
typedef struct ConnectorQuotaV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved;
  uint64_t limits[9];
  uint64_t reserved_tail[2];
} ConnectorQuotaV1;

/* What a connector's request answers (40 bytes). */
typedef struct McpResponseV1 {
  uint32_t struct_size; /* 40 */
  uint32_t status;      /* kind 2: an HTTP status; kind 1: 0 */
  const uint8_t* body;
  uint64_t body_len;
  uint64_t reserved[2];
} McpResponseV1;

/* The cancellation query a connector may ask during a call (40 bytes):
 * check returns non-zero in its low bit once the call is cancelled. */
typedef struct McpCancellationV1 {
  uint32_t struct_size; /* 40 */
  uint32_t reserved;
  void* user_data;
  uint32_t (*check)(void* user_data);
  uint64_t reserved_tail[2];
} McpCancellationV1;

/* Where a connector streams tool-call output (56 bytes). */
typedef struct McpStreamSinkV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  void* user_data;
  VarnellChunkSinkFn write;
  uint64_t max_len;
  uint64_t reserved_tail[3];
} McpStreamSinkV1;

typedef uint32_t (*McpConnectorOpenFn)(void* context, uint32_t mode, uint32_t transport,
                                       uint32_t connector_number, void** out_connection,
                                       uint64_t extra);
typedef uint32_t (*McpConnectorRequestFn)(void* context, uint32_t connector_number,
                                          void* connection, const uint8_t* request,
                                          uint64_t request_len, uint32_t request_kind,
                                          const McpCancellationV1* cancel,
                                          McpResponseV1* response);
typedef uint32_t (*McpConnectorToolStreamFn)(void* context, uint32_t connector_number,
                                             void* connection, const uint8_t* request,
                                             uint64_t request_len, uint32_t request_kind,
                                             const McpCancellationV1* cancel,
                                             const McpStreamSinkV1* sink);
typedef uint32_t (*McpConnectorNotifyFn)(void* context, uint32_t connector_number,
                                         void* connection, const uint8_t* message,
                                         uint64_t message_len);
typedef void (*McpConnectorCloseFn)(void* context, uint32_t connector_number, void* connection);
typedef void (*McpConnectorReleaseResponseFn)(void* context, McpResponseV1* response);
typedef void (*McpConnectorRefFn)(void* context);

/* An MCP server the host connects itself (232 bytes). */
struct McpConnectorV1 {
  uint32_t struct_size; /* 232 */
  uint32_t kind;        /* 1 or 2 */
  uint32_t connector_class; /* 1 to 4 */
  uint32_t reserved;
  uint8_t binding_digest[32];
  StringV1 server_id;
  StringV1 second_text;
  StringV1 third_text;
  uint32_t connector_number; /* not 0 */
  uint32_t reserved2;
  uint32_t callback_table_size; /* 88 */
  uint32_t reserved3;
  void* context;
  McpConnectorOpenFn open;
  McpConnectorRequestFn request;
  McpConnectorToolStreamFn request_tool_stream;
  McpConnectorNotifyFn notify;
  McpConnectorCloseFn close;
  McpConnectorReleaseResponseFn release_response;
  McpConnectorRefFn retain_connector;
  McpConnectorRefFn release_connector;
  uint64_t reserved4;
  const ConnectorQuotaV1* quota;
  uint8_t identity_digest[32]; /* not all 0 */
};

/* First argument of runtime_create (96 bytes). */
typedef struct RuntimeConfigV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved;    /* 0 */
  const StringV1* builtin_tools;
  uint64_t builtin_tool_count;
  const HostToolV1* host_tools;
  uint64_t host_tool_count;
  const McpConnectorV1* connectors;
  uint64_t connector_count;
  const ConnectorLimitsV1* connector_limits; /* null selects the defaults */
  uint64_t team_tools;                       /* not 0: add the team tools */
  uint64_t preview_features;                 /* 0 or 1 */
  uint64_t run_option;                       /* 0 or 1 */
  uint64_t reserved_tail;                    /* 0 */
} RuntimeConfigV1;

/* Session creation. */

typedef struct PermissionRulesV1 {
  uint32_t struct_size; /* 88 */
  uint32_t reserved;
  const StringV1* allow;
  uint64_t allow_count;
  const StringV1* ask;
  uint64_t ask_count;
  const StringV1* deny;
  uint64_t deny_count;
  uint64_t reserved_tail[4];
} PermissionRulesV1;

typedef struct McpServerSelectionV1 {
  uint32_t struct_size; /* 80 */
  uint32_t reserved;
  uint8_t binding_digest[32];
  StringV1 name;
  uint64_t reserved_tail[3];
} McpServerSelectionV1;

typedef struct McpSelectionV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  const McpServerSelectionV1* entries;
  uint64_t count; /* at most 1024 */
  uint64_t reserved_tail[4];
} McpSelectionV1;

typedef struct SkillPolicyV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  const StringV1* skill_ids;
  uint64_t skill_id_count;
  uint64_t reserved_tail[4];
} SkillPolicyV1;

/* The session's durable checkpoint budget (112 bytes); null selects the
 * defaults. */
typedef struct CheckpointBudgetV1 {
  uint32_t struct_size; /* 112 */
  uint32_t reserved;
  uint64_t words[9];
  uint64_t reserved_tail[4];
} CheckpointBudgetV1;

typedef struct ModelLimitsV1 {
  uint32_t struct_size; /* 72 */
  uint32_t reserved;
  uint64_t max_output_tokens; /* 0 when not declared */
  uint64_t context_window;    /* 0 when not declared */
  uint64_t reserved_tail[6];
} ModelLimitsV1;

typedef struct ModelCapabilityV1 {
  uint32_t struct_size; /* 40 */
  uint32_t image_input; /* 0 not declared, 1 takes images, 2 does not */
  StringV1 name;
  const ModelLimitsV1* limits;
  uint64_t reserved;
} ModelCapabilityV1;

typedef struct TeamMembershipV1 {
  uint32_t struct_size; /* 88 */
  uint32_t role;        /* 1 lead, 2 teammate */
  StringV1 team_name;
  StringV1 member_name;
  StringV1 session_id;
  StringV1 lease_id;
  uint64_t reserved[2];
} TeamMembershipV1;

typedef struct PromptProfileEntryV1 {
  uint32_t struct_size; /* 72 */
  uint32_t op;          /* 1 add, 2 replace, 3 remove */
  StringV1 id;
  int64_t order;
  StringV1 text;
  uint32_t interpolate;
  uint32_t reserved;
  uint64_t reserved_tail[2];
} PromptProfileEntryV1;

typedef struct PromptProfileV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  const PromptProfileEntryV1* entries;
  uint64_t count; /* at most 64 */
  uint64_t reserved_tail[4];
} PromptProfileV1;

typedef struct SessionHostConfigV1 {
  uint32_t struct_size;     /* 168 */
  uint32_t provider;        /* 1 Messages API, 2 OpenAI, 3 Gemini */
  uint32_t permission_mode; /* 1 to 5 */
  uint32_t shell_policy;    /* 1 no shell, 2 sandboxed, 3 unsandboxed */
  StringV1 api_key;
  StringV1 base_url;
  StringV1 workspace_root;
  StringV1 project_root;
  const StringV1* allowed_tools;
  uint64_t allowed_tool_count;
  VarnellSkillCatalog* skill_catalog;
  const SkillPolicyV1* skill_policy;
  const PermissionRulesV1* permission_rules;
  const McpSelectionV1* mcp_selection;
  const CheckpointBudgetV1* checkpoint_budget;
  uint32_t run_journal_mode; /* 0 or 1 */
  uint32_t protocol;         /* 0, or 1 for the OpenAI Responses protocol */
  const ModelCapabilityV1* model_capabilities;
  uint64_t model_capability_count;
  const TeamMembershipV1* team_membership;
} SessionHostConfigV1;

typedef struct SessionConfigV1 {
  uint32_t struct_size; /* 64 */
  uint32_t reserved;
  const SessionHostConfigV1* host_config;
  StringV1 model;
  const PromptProfileV1* prompt_profile;
  uint64_t reserved_tail[3];
} SessionConfigV1;

/* Passed with every event and host request (56 bytes); valid only during
 * the call. */
typedef struct EventContextV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  VarnellSessionHandle* session;
  uint64_t run_id;
  const uint8_t* session_id;
  uint64_t session_id_len; /* 24 */
  uint64_t reserved_tail[2];
} EventContextV1;

/* 0 accepted; anything else rejects the event. */
typedef int32_t (*VarnellOnEventFn)(void* context, const EventContextV1* event_context,
                                    const uint8_t* json, uint64_t json_len);
/* 0 answered, 1 not shown, 3 cancelled by the user, anything else a failure. */
typedef uint32_t (*VarnellOnUiRequestFn)(void* context, const EventContextV1* event_context,
                                         const uint8_t* request_json, uint64_t request_len,
                                         BytesV1* answer);
typedef void (*VarnellReleaseUiResponseFn)(void* context, BytesV1* answer);

typedef struct SessionCallbacksV1 {
  uint32_t struct_size; /* 72 */
  uint32_t reserved;
  void* context;
  VarnellOnEventFn on_event;
  VarnellOnUiRequestFn on_ui_request;
  VarnellReleaseUiResponseFn release_ui_response;
  uint64_t reserved_tail[4];
} SessionCallbacksV1;

/* Runs. */
typedef struct RunInputPartV1 {
  uint32_t struct_size; /* 72 */
  uint32_t kind;        /* 1 text, 2 image */
  StringV1 text;
  StringV1 media_type;
  StringV1 data; /* base64 */
  uint64_t reserved[2];
} RunInputPartV1;

typedef struct RunInputV1 {
  uint32_t struct_size; /* 104 */
  uint32_t kind; /* 1 TextInput, 2 SkillInvocation, 3 MultimodalInput, 4 GoalContinuation */
  StringV1 text;
  StringV1 skill_id;
  StringV1 catalog_revision;
  StringV1 skill_arguments;
  const RunInputPartV1* parts;
  uint64_t part_count;
  uint64_t reserved[2];
} RunInputV1;

typedef struct ContextBlockV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  StringV1 label;
  StringV1 text;
  uint64_t reserved_tail[2];
} ContextBlockV1;

typedef struct RunOptionsV1 {
  uint32_t struct_size; /* 40 */
  uint32_t max_turns;   /* 1 to 1000 */
  const ContextBlockV1* context_blocks;
  uint64_t context_block_count; /* 0 to 32 */
  uint32_t time_context;        /* 0 local zone, 1 fixed offset, 2 no date block */
  int32_t utc_offset_minutes;
  uint32_t stream_retry_budget; /* 0 to 8 */
  uint32_t reserved;
} RunOptionsV1;

typedef struct SubmittedInputV1 {
  uint32_t struct_size; /* 48 */
  uint32_t reserved;
  uint64_t input_id;
  StringV1 text;
  uint64_t reserved_tail[2];
} SubmittedInputV1;

/* Checkpoints. */

/* The limits of one checkpoint export or restore (88 bytes). */
typedef struct CheckpointLimitsV1 {
  uint32_t struct_size; /* 88 */
  uint32_t reserved;
  uint64_t max_stream_bytes;       /* 225 to 1073741824 */
  uint64_t max_section_bytes;      /* 1 to 1073741824 */
  uint64_t max_text_bytes;         /* 1 to max_section_bytes */
  uint64_t max_messages;           /* at least 1 */
  uint64_t max_blocks_per_message; /* at least 1 */
  uint32_t chunk_bytes;            /* 1 to 1048576: the most one write carries */
  uint32_t reserved2;
  uint64_t reserved_tail[4];
} CheckpointLimitsV1;

/* 0 means the bytes were taken; anything else fails the export. */
typedef int32_t (*VarnellCheckpointWriteFn)(void* context, const uint8_t* bytes, uint64_t length);

/* Where an export writes the stream (56 bytes; copied at entry). */
typedef struct CheckpointSinkV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  void* context;
  VarnellCheckpointWriteFn write;
  uint64_t reserved_tail[4];
} CheckpointSinkV1;

/* Gives up to capacity bytes into buffer (null when capacity is 0) and their
   count into *out_count; a count of 0 means the stream has ended. A non-0
   answer, or a count above the capacity, is a source failure. */
typedef int32_t (*VarnellCheckpointReadFn)(void* context, uint8_t* buffer, uint64_t capacity,
                                           uint64_t* out_count);

/* Where a restore reads the stream from (56 bytes; copied at entry). */
typedef struct CheckpointSourceV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  void* context;
  VarnellCheckpointReadFn read;
  uint64_t reserved_tail[4];
} CheckpointSourceV1;

/* The argument of export_checkpoint (56 bytes). */
typedef struct CheckpointExportV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  const CheckpointLimitsV1* limits;
  const CheckpointSinkV1* sink;
  uint64_t reserved_tail[4];
} CheckpointExportV1;

/* The argument of session_restore (64 bytes): the host configuration the
   restored session runs under (its model comes from the checkpoint), where
   the stream comes from and the limits it is held to. */
typedef struct SessionRestoreConfigV1 {
  uint32_t struct_size; /* 64 */
  uint32_t reserved;
  const SessionHostConfigV1* host_config;
  const CheckpointSourceV1* source;
  const CheckpointLimitsV1* limits;
  uint64_t reserved_tail[4];
} SessionRestoreConfigV1;

/* Records of operations built later. */
typedef struct SkillCatalogQueryV1 SkillCatalogQueryV1;
typedef struct McpConfigurationV1 McpConfigurationV1;
typedef struct GoalSetV1 GoalSetV1;
typedef struct GoalUpdateV1 GoalUpdateV1;

/* Output records. */

/* How a run ended (72 bytes), written by run_start. */
typedef struct RunResultV1 {
  uint32_t struct_size; /* 72 */
  uint32_t stop_code;   /* 0 when the call failed */
  uint32_t turn_count;
  uint32_t tool_call_count;
  uint32_t budget_state; /* 0 ok, 1 input did not fit, 2 exhausted, 3 payload overflow */
  uint32_t budget_over_threshold;
  uint64_t budget_used_bytes;
  uint64_t budget_required_bytes;
  uint32_t submitted_input_count;
  uint32_t adopted_input_count;
  uint64_t reserved[3];
} RunResultV1;

/* The receipt of one submitted input (24 bytes). */
typedef struct InputReceiptV1 {
  uint32_t struct_size; /* 24 */
  uint32_t sequence;    /* from 1 within the run */
  uint64_t reserved[2];
} InputReceiptV1;

/* The outcome of compact (88 bytes). */
typedef struct CompactResultV1 {
  uint32_t struct_size; /* 88 */
  uint32_t outcome;     /* 1 compacted, 2 no change, 3 degraded, 4 cancelled */
  uint64_t tokens_before;
  uint64_t tokens_after;
  uint64_t figures[4];
  uint64_t reserved[4];
} CompactResultV1;

/* The outcome of configure_mcp (64 bytes; all 0 after a failure). */
typedef struct McpApplyReportV1 {
  uint32_t struct_size; /* 64 */
  uint32_t outcome;
  uint64_t desired_revision;
  uint64_t active_revision;
  uint64_t catalog_generation;
  uint64_t reserved[4];
} McpApplyReportV1;

/* The outcome of export_checkpoint (96 bytes). */
typedef struct CheckpointExportResultV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved;
  uint64_t checkpoint_generation;
  uint64_t stream_bytes;
  uint64_t write_count;
  uint8_t digest[32]; /* SHA-256 of the stream */
  uint8_t reserved_tail[32];
} CheckpointExportResultV1;

/* Operations. Every one ends with out_error, which may be null. */
typedef void (*VarnellFreeBytesFn)(BytesV1* bytes);

typedef uint32_t (*VarnellRuntimeCreateFn)(const RuntimeConfigV1* config,
                                           const RuntimeExtensionsV1* extensions,
                                           VarnellRuntime** out_runtime, BytesV1* out_error);
typedef uint32_t (*VarnellRuntimeDestroyFn)(VarnellRuntime* runtime, BytesV1* out_error);

typedef uint32_t (*VarnellSessionCreateFn)(VarnellRuntime* runtime, const SessionConfigV1* config,
                                           const SessionCallbacksV1* callbacks,
                                           VarnellSessionHandle** out_session, BytesV1* out_error);
typedef uint32_t (*VarnellSessionDestroyFn)(VarnellSessionHandle* session, BytesV1* out_error);
typedef uint32_t (*VarnellRunStartFn)(VarnellSessionHandle* session, uint64_t run_id,
                                      const RunInputV1* input, const RunOptionsV1* options,
                                      RunResultV1* out_result, BytesV1* out_error);
typedef uint32_t (*VarnellRunAbortFn)(VarnellSessionHandle* session, uint64_t run_id,
                                      uint32_t reason, BytesV1* out_error);
typedef uint32_t (*VarnellSubmitInputFn)(VarnellSessionHandle* session, uint64_t run_id,
                                         const SubmittedInputV1* input,
                                         InputReceiptV1* out_receipt, BytesV1* out_error);
typedef uint32_t (*VarnellSetCredentialFn)(VarnellSessionHandle* session,
                                           const uint8_t* credential, uint64_t credential_len,
                                           BytesV1* out_error);

typedef uint32_t (*VarnellSessionRestoreFn)(VarnellRuntime* runtime,
                                            const SessionRestoreConfigV1* config,
                                            const SessionCallbacksV1* callbacks,
                                            VarnellSessionHandle** out_session,
                                            BytesV1* out_restore_report_json, BytesV1* out_error);
typedef uint32_t (*VarnellDescribeSessionFn)(VarnellSessionHandle* session,
                                             BytesV1* out_description_json, BytesV1* out_error);
typedef uint32_t (*VarnellSetModelFn)(VarnellSessionHandle* session, const uint8_t* model,
                                      uint64_t model_len, BytesV1* out_error);
typedef uint32_t (*VarnellSetPermissionRulesFn)(VarnellSessionHandle* session,
                                                const PermissionRulesV1* rules, BytesV1* out_error);
typedef uint32_t (*VarnellCompactFn)(VarnellSessionHandle* session, uint64_t operation_id,
                                     CompactResultV1* out_result, BytesV1* out_error);
typedef uint32_t (*VarnellCancelOperationFn)(VarnellSessionHandle* session, uint64_t operation_id,
                                             BytesV1* out_error);
typedef uint32_t (*VarnellExportCheckpointFn)(VarnellSessionHandle* session,
                                              const CheckpointExportV1* config,
                                              CheckpointExportResultV1* out_result,
                                              BytesV1* out_error);
typedef uint32_t (*VarnellSetPromptProfileFn)(VarnellSessionHandle* session,
                                              const PromptProfileV1* profile, BytesV1* out_error);
typedef uint32_t (*VarnellSetPermissionModeFn)(VarnellSessionHandle* session, uint32_t mode,
                                               BytesV1* out_error);
typedef uint32_t (*VarnellRewindToMessageFn)(VarnellSessionHandle* session,
                                             uint64_t message_position, BytesV1* out_error);

typedef uint32_t (*VarnellQuerySkillCatalogFn)(VarnellRuntime* runtime,
                                               const SkillCatalogQueryV1* query,
                                               VarnellSkillCatalog** out_catalog,
                                               BytesV1* out_descriptor_json, BytesV1* out_error);
typedef uint32_t (*VarnellReleaseSkillCatalogFn)(VarnellSkillCatalog* catalog, BytesV1* out_error);
typedef uint32_t (*VarnellBindSkillPolicyFn)(VarnellSessionHandle* session,
                                             VarnellSkillCatalog* catalog,
                                             const SkillPolicyV1* policy, BytesV1* out_error);

typedef uint32_t (*VarnellConfigureMcpFn)(VarnellRuntime* runtime, const McpConfigurationV1* config,
                                          McpApplyReportV1* out_apply_report, BytesV1* out_error);
typedef uint32_t (*VarnellMcpCatalogGenerationFn)(VarnellRuntime* runtime,
                                                  uint64_t* out_catalog_generation,
                                                  BytesV1* out_error);
typedef uint32_t (*VarnellDescribeMcpFn)(VarnellRuntime* runtime, BytesV1* out_description_json,
                                         BytesV1* out_error);
typedef uint32_t (*VarnellSelectMcpFn)(VarnellSessionHandle* session,
                                       const McpSelectionV1* selection, BytesV1* out_error);

typedef uint32_t (*VarnellGetGoalFn)(VarnellSessionHandle* session, BytesV1* out_goal_json,
                                     BytesV1* out_error);
typedef uint32_t (*VarnellSetGoalFn)(VarnellSessionHandle* session, const GoalSetV1* goal,
                                     BytesV1* out_error);
typedef uint32_t (*VarnellUpdateGoalFn)(VarnellSessionHandle* session, const GoalUpdateV1* update,
                                        BytesV1* out_error);
typedef uint32_t (*VarnellClearGoalFn)(VarnellSessionHandle* session, BytesV1* out_error);

typedef uint32_t (*VarnellGetTeamFn)(VarnellSessionHandle* session, BytesV1* out_team_json,
                                     BytesV1* out_error);
typedef uint32_t (*VarnellTakeTeamInputFn)(VarnellSessionHandle* session, BytesV1* out_input_json,
                                           BytesV1* out_error);

/* Groups: each opens with its byte size (8 plus 8 per operation) and a
 * reserved word of 0. */
typedef struct RuntimeApi {
  uint32_t struct_size; /* 24 */
  uint32_t reserved;
  VarnellRuntimeCreateFn runtime_create;
  VarnellRuntimeDestroyFn runtime_destroy;
} RuntimeApi;

typedef struct SessionApi {
  uint32_t struct_size; /* 56 */
  uint32_t reserved;
  VarnellSessionCreateFn session_create;
  VarnellSessionDestroyFn session_destroy;
  VarnellRunStartFn run_start;
  VarnellRunAbortFn run_abort;
  VarnellSubmitInputFn submit_input;
  VarnellSetCredentialFn set_credential;
} SessionApi;

typedef struct SessionControlApi {
  uint32_t struct_size; /* 88 */
  uint32_t reserved;
  VarnellSessionRestoreFn session_restore;
  VarnellDescribeSessionFn describe_session;
  VarnellSetModelFn set_model;
  VarnellSetPermissionRulesFn set_permission_rules;
  VarnellCompactFn compact;
  VarnellCancelOperationFn cancel_operation;
  VarnellExportCheckpointFn export_checkpoint;
  VarnellSetPromptProfileFn set_prompt_profile;
  VarnellSetPermissionModeFn set_permission_mode;
  VarnellRewindToMessageFn rewind_to_message;
} SessionControlApi;

typedef struct SkillApi {
  uint32_t struct_size; /* 32 */
  uint32_t reserved;
  VarnellQuerySkillCatalogFn query_skill_catalog;
  VarnellReleaseSkillCatalogFn release_skill_catalog;
  VarnellBindSkillPolicyFn bind_skill_policy;
} SkillApi;

typedef struct McpApi {
  uint32_t struct_size; /* 40 */
  uint32_t reserved;
  VarnellConfigureMcpFn configure_mcp;
  VarnellMcpCatalogGenerationFn mcp_catalog_generation;
  VarnellDescribeMcpFn describe_mcp;
  VarnellSelectMcpFn select_mcp;
} McpApi;

typedef struct GoalApi {
  uint32_t struct_size; /* 40 */
  uint32_t reserved;
  VarnellGetGoalFn get_goal;
  VarnellSetGoalFn set_goal;
  VarnellUpdateGoalFn update_goal;
  VarnellClearGoalFn clear_goal;
} GoalApi;

typedef struct TeamApi {
  uint32_t struct_size; /* 24 */
  uint32_t reserved;
  VarnellGetTeamFn get_team;
  VarnellTakeTeamInputFn take_team_input;
} TeamApi;

/* The root table (80 bytes): static, never freed, shared by all callers. */
typedef struct VarnellApi {
  uint32_t struct_size;  /* 80 */
  uint32_t abi_major;    /* 1 */
  uint32_t abi_revision; /* 30 */
  uint32_t reserved;
  VarnellFreeBytesFn free_bytes;
  const RuntimeApi* runtime;
  const SessionApi* session;
  const SessionControlApi* session_control;
  const SkillApi* skills;
  const McpApi* mcp;
  const GoalApi* goal;
  const TeamApi* team;
} VarnellApi;

/* The root table for ABI major version 1; null for every other version. */
__attribute__((visibility("default"))) const VarnellApi* velnor_varnell_get_api(uint32_t abi_major);

#ifdef __cplusplus
}
#endif

#endif /* VARNELL_H */
