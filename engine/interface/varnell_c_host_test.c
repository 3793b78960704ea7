/* A host written in C: obtains the engine's tables through the public header
 * only and checks the layout, the call protocol texts and free_bytes. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/interface/varnell.h"

static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static const VarnellApi* api;

/* Checks a status and message, then releases the message. */
static void expect(uint32_t status, BytesV1* err, uint32_t want_status, const char* want_text) {
  size_t want_len = strlen(want_text);
  if (status != want_status || err->len != want_len ||
      (want_len != 0 && memcmp(err->ptr, want_text, want_len) != 0)) {
    fprintf(stderr, "expected %u \"%s\", got %u \"%.*s\"\n", want_status, want_text, status,
            (int)err->len, err->ptr ? (const char*)err->ptr : "");
    ++failures;
  }
  api->free_bytes(err);
  CHECK(err->ptr == NULL && err->len == 0);
}

/* Every slot of a group after its 8-byte header is a non-null pointer. */
static void check_group(const void* group, uint32_t want_size) {
  const unsigned char* bytes = (const unsigned char*)group;
  uint32_t size;
  uint32_t reserved;
  memcpy(&size, bytes, 4);
  memcpy(&reserved, bytes + 4, 4);
  CHECK(size == want_size);
  CHECK(reserved == 0);
  for (uint32_t off = 8; off < want_size; off += 8) {
    void* slot;
    memcpy(&slot, bytes + off, sizeof slot);
    CHECK(slot != NULL);
  }
}

int main(void) {
  CHECK(velnor_varnell_get_api(0) == NULL);
  CHECK(velnor_varnell_get_api(2) == NULL);
  CHECK(velnor_varnell_get_api(0xffffffffu) == NULL);
  api = velnor_varnell_get_api(1);
  if (api == NULL) {
    fprintf(stderr, "no table for ABI 1\n");
    return 1;
  }
  CHECK(velnor_varnell_get_api(1) == api);

  /* The root table. */
  CHECK(sizeof(VarnellApi) == 80);
  CHECK(api->struct_size == 80);
  CHECK(api->abi_major == 1);
  CHECK(api->abi_revision == 30);
  CHECK(api->reserved == 0);
  CHECK(api->free_bytes != NULL);
  CHECK(offsetof(VarnellApi, free_bytes) == 16);
  CHECK(offsetof(VarnellApi, runtime) == 24);
  CHECK(offsetof(VarnellApi, team) == 72);

  check_group(api->runtime, 24);
  check_group(api->session, 56);
  check_group(api->session_control, 88);
  check_group(api->skills, 32);
  check_group(api->mcp, 40);
  check_group(api->goal, 40);
  check_group(api->team, 24);

  /* free_bytes. */
  api->free_bytes(NULL);
  BytesV1 empty = {(uint8_t*)"not owned", 0};
  api->free_bytes(&empty);
  CHECK(empty.ptr == NULL && empty.len == 0);
  BytesV1 owned = {(uint8_t*)malloc(4), 4};
  api->free_bytes(&owned);
  CHECK(owned.ptr == NULL && owned.len == 0);

  BytesV1 err = {(uint8_t*)"stale", 5};
  VarnellRuntime* runtime = (VarnellRuntime*)&err;

  /* Runtime operations. */
  expect(api->runtime->runtime_create(NULL, NULL, &runtime, &err), &err, 1,
         "runtime config is required");
  CHECK(runtime == NULL);
  RuntimeConfigV1 config;
  memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  expect(api->runtime->runtime_create(&config, NULL, NULL, &err), &err, 1, "out_runtime is required");
  config.preview_features = 2;
  expect(api->runtime->runtime_create(&config, NULL, &runtime, &err), &err, 1,
         "invalid RuntimeConfigV1");
  config.preview_features = 0;
  expect(api->runtime->runtime_create(&config, NULL, &runtime, &err), &err, 0, "");
  CHECK(runtime != NULL);
  expect(api->runtime->runtime_destroy(NULL, &err), &err, 1, "runtime is required");

  /* Session operations: the argument checks that come before any work. */
  VarnellSessionHandle* session = (VarnellSessionHandle*)&err;
  expect(api->session->session_create(NULL, NULL, NULL, &session, &err), &err, 1,
         "runtime is required");
  CHECK(session == NULL);
  expect(api->session->session_create(runtime, NULL, NULL, &session, &err), &err, 1,
         "session config is required");
  SessionHostConfigV1 host_config;
  memset(&host_config, 0, sizeof host_config);
  SessionConfigV1 session_config;
  memset(&session_config, 0, sizeof session_config);
  session_config.host_config = &host_config;
  SessionCallbacksV1 callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  expect(api->session->session_create(runtime, &session_config, &callbacks, NULL, &err), &err, 1,
         "out_session is required");
  expect(api->session->session_destroy(NULL, &err), &err, 1, "session is required");

  RunResultV1 result;
  memset(&result, 0xab, sizeof result);
  expect(api->session->run_start(NULL, 1, NULL, NULL, &result, &err), &err, 1,
         "session is required");
  CHECK(result.struct_size == 0 && result.stop_code == 0); /* cleared before any check */
  InputReceiptV1 receipt;
  memset(&receipt, 0xab, sizeof receipt);
  expect(api->session->submit_input(NULL, 1, NULL, &receipt, &err), &err, 1, "session is required");
  CHECK(receipt.sequence == 0);
  expect(api->session->run_abort(NULL, 1, 1, &err), &err, 1, "session is required");
  expect(api->session->set_credential(NULL, NULL, 0, &err), &err, 1, "session is required");

  expect(api->session_control->set_model(NULL, NULL, 0, &err), &err, 1, "session is required");
  expect(api->session_control->compact(NULL, 1, NULL, &err), &err, 1, "session is required");
  expect(api->session_control->cancel_operation(NULL, 1, &err), &err, 1, "session is required");
  expect(api->session_control->rewind_to_message(NULL, 1, &err), &err, 1, "session is required");
  expect(api->session_control->describe_session(NULL, NULL, &err), &err, 1, "session is required");
  expect(api->session_control->session_restore(NULL, NULL, NULL, NULL, NULL, &err), &err, 1,
         "runtime is required");
  session = (VarnellSessionHandle*)&err;
  expect(api->session_control->session_restore(runtime, NULL, NULL, &session, NULL, &err), &err, 1,
         "restore config is required");
  CHECK(session == NULL);
  expect(api->goal->get_goal(NULL, NULL, &err), &err, 1, "session is required");
  expect(api->team->get_team(NULL, NULL, &err), &err, 1, "session is required");
  expect(api->skills->release_skill_catalog(NULL, &err), &err, 1, "Skill catalog is required");
  expect(api->mcp->describe_mcp(runtime, NULL, &err), &err, 1, "out_description_json is required");
  uint64_t generation = 99;
  expect(api->mcp->mcp_catalog_generation(NULL, &generation, &err), &err, 1, "runtime is required");
  CHECK(generation == 0);

  /* A failing call without out_error still reports its status. */
  CHECK(api->session->run_start(NULL, 1, NULL, NULL, NULL, NULL) == 1);

  expect(api->runtime->runtime_destroy(runtime, &err), &err, 0, "");

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C host: all checks passed\n");
  return 0;
}
