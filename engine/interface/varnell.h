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

/* Input records (their fields are described with the operations that read
 * them). */
typedef struct RuntimeExtensionsV1 RuntimeExtensionsV1;
typedef struct HostToolV1 HostToolV1;
typedef struct McpConnectorV1 McpConnectorV1;
typedef struct ConnectorLimitsV1 ConnectorLimitsV1;
typedef struct SessionConfigV1 SessionConfigV1;
typedef struct SessionCallbacksV1 SessionCallbacksV1;
typedef struct RunInputV1 RunInputV1;
typedef struct RunOptionsV1 RunOptionsV1;
typedef struct SubmittedInputV1 SubmittedInputV1;
typedef struct SessionRestoreConfigV1 SessionRestoreConfigV1;
typedef struct PermissionRulesV1 PermissionRulesV1;
typedef struct CheckpointExportV1 CheckpointExportV1;
typedef struct PromptProfileV1 PromptProfileV1;
typedef struct SkillCatalogQueryV1 SkillCatalogQueryV1;
typedef struct SkillPolicyV1 SkillPolicyV1;
typedef struct McpConfigurationV1 McpConfigurationV1;
typedef struct McpSelectionV1 McpSelectionV1;
typedef struct GoalSetV1 GoalSetV1;
typedef struct GoalUpdateV1 GoalUpdateV1;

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
