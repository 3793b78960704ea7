/* End-to-end runs of the engine by a host written in C: the public header
 * only, plus POSIX. Each scenario starts its own scripted model server as a
 * child process on loopback, runs the engine against it through the function
 * tables and checks what the host saw (callbacks, events, run results) and
 * what the server received (its record file).
 *
 *   e2e_host_test            every scenario, in order
 *   e2e_host_test NAME...    the named ones
 *
 * The first failed check ends the program with status 1 and one line naming
 * the scenario and what differed. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/interface/varnell.h"

#ifndef SCRIPTED_MODEL_SERVER
#error "SCRIPTED_MODEL_SERVER must name the scripted model server program"
#endif

extern char** environ;

static const char* current_scenario = "setup";

/* The temporary folders of the running scenario, removed on failure too. */
static char temp_dirs[2][64];

static void remove_tree(const char* path);

static void fail(const char* format, ...) __attribute__((format(printf, 1, 2), noreturn));

/* Reports and leaves at once: the server child sees its standard input end
 * and exits by itself. */
static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "e2e_host_test: %s: FAILED: ", current_scenario);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    if (temp_dirs[i][0] != '\0') remove_tree(temp_dirs[i]);
  }
  _exit(1);
}

#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) fail("%s:%d: check failed: %s", __FILE__, __LINE__, #cond); \
  } while (0)

static char* xstrndup(const char* s, size_t n) {
  char* out = malloc(n + 1);
  if (out == NULL) fail("out of memory");
  memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

static void* xrealloc(void* p, size_t n) {
  void* out = realloc(p, n);
  if (out == NULL) fail("out of memory");
  return out;
}

static StringV1 str(const char* s) {
  StringV1 v = {(const uint8_t*)s, strlen(s)};
  return v;
}

/* ------------------------------------------------------------ JSON reader
 * Enough to read what the server records and what the engine emits. */

typedef enum { J_NULL, J_BOOL, J_NUMBER, J_STRING, J_ARRAY, J_OBJECT } JKind;

typedef struct JValue {
  JKind kind;
  char* text; /* string (decoded) or number (as written); "true"/"false" */
  size_t len;
  struct JValue** items;
  char** keys; /* objects */
  size_t count;
} JValue;

typedef struct {
  const char* p;
  const char* end;
  int depth;
} JReader;

static void jfree(JValue* v) {
  if (v == NULL) return;
  for (size_t i = 0; i < v->count; ++i) {
    jfree(v->items[i]);
    if (v->keys != NULL) free(v->keys[i]);
  }
  free(v->items);
  free(v->keys);
  free(v->text);
  free(v);
}

static void jskip(JReader* r) {
  while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r')) ++r->p;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool read_hex4(JReader* r, unsigned* out) {
  if (r->end - r->p < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexval(r->p[i]);
    if (h < 0) return false;
    v = v * 16 + (unsigned)h;
  }
  r->p += 4;
  *out = v;
  return true;
}

static void put_utf8(char** buf, size_t* len, size_t* cap, unsigned cp) {
  char tmp[4];
  size_t n;
  if (cp < 0x80) {
    tmp[0] = (char)cp;
    n = 1;
  } else if (cp < 0x800) {
    tmp[0] = (char)(0xC0 | (cp >> 6));
    tmp[1] = (char)(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    tmp[0] = (char)(0xE0 | (cp >> 12));
    tmp[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    tmp[2] = (char)(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    tmp[0] = (char)(0xF0 | (cp >> 18));
    tmp[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    tmp[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    tmp[3] = (char)(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (*len + n + 1 > *cap) {
    *cap = (*len + n + 1) * 2;
    *buf = xrealloc(*buf, *cap);
  }
  memcpy(*buf + *len, tmp, n);
  *len += n;
}

static bool jstring(JReader* r, char** out, size_t* out_len) {
  if (r->p >= r->end || *r->p != '"') return false;
  ++r->p;
  size_t cap = 16, len = 0;
  char* buf = xrealloc(NULL, cap);
  while (r->p < r->end && *r->p != '"') {
    unsigned char c = (unsigned char)*r->p++;
    if (c == '\\') {
      if (r->p >= r->end) break;
      char e = *r->p++;
      unsigned cp;
      switch (e) {
        case '"': cp = '"'; break;
        case '\\': cp = '\\'; break;
        case '/': cp = '/'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          if (!read_hex4(r, &cp)) goto bad;
          if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned low;
            if (r->end - r->p < 6 || r->p[0] != '\\' || r->p[1] != 'u') goto bad;
            r->p += 2;
            if (!read_hex4(r, &low) || low < 0xDC00 || low >= 0xE000) goto bad;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          break;
        }
        default: goto bad;
      }
      put_utf8(&buf, &len, &cap, cp);
    } else {
      if (c < 0x20) goto bad;
      if (len + 2 > cap) {
        cap *= 2;
        buf = xrealloc(buf, cap);
      }
      buf[len++] = (char)c;
    }
  }
  if (r->p >= r->end) goto bad;
  ++r->p;
  buf[len] = '\0';
  *out = buf;
  *out_len = len;
  return true;
bad:
  free(buf);
  return false;
}

static JValue* jvalue(JReader* r);

static JValue* jnew(JKind kind) {
  JValue* v = calloc(1, sizeof *v);
  if (v == NULL) fail("out of memory");
  v->kind = kind;
  return v;
}

static void jappend(JValue* v, JValue* item, char* key) {
  v->items = xrealloc(v->items, (v->count + 1) * sizeof *v->items);
  if (v->kind == J_OBJECT) {
    v->keys = xrealloc(v->keys, (v->count + 1) * sizeof *v->keys);
    v->keys[v->count] = key;
  }
  v->items[v->count++] = item;
}

static JValue* jcontainer(JReader* r, bool object) {
  JValue* v = jnew(object ? J_OBJECT : J_ARRAY);
  ++r->p;
  jskip(r);
  const char close = object ? '}' : ']';
  if (r->p < r->end && *r->p == close) {
    ++r->p;
    return v;
  }
  for (;;) {
    char* key = NULL;
    if (object) {
      size_t key_len;
      jskip(r);
      if (!jstring(r, &key, &key_len)) goto bad;
      jskip(r);
      if (r->p >= r->end || *r->p != ':') {
        free(key);
        goto bad;
      }
      ++r->p;
    }
    JValue* item = jvalue(r);
    if (item == NULL) {
      free(key);
      goto bad;
    }
    jappend(v, item, key);
    jskip(r);
    if (r->p < r->end && *r->p == ',') {
      ++r->p;
      continue;
    }
    if (r->p < r->end && *r->p == close) {
      ++r->p;
      return v;
    }
    goto bad;
  }
bad:
  jfree(v);
  return NULL;
}

static JValue* jvalue(JReader* r) {
  jskip(r);
  if (r->p >= r->end || r->depth > 200) return NULL;
  const char c = *r->p;
  if (c == '{' || c == '[') {
    ++r->depth;
    JValue* v = jcontainer(r, c == '{');
    --r->depth;
    return v;
  }
  if (c == '"') {
    JValue* v = jnew(J_STRING);
    if (!jstring(r, &v->text, &v->len)) {
      jfree(v);
      return NULL;
    }
    return v;
  }
  static const struct {
    const char* word;
    JKind kind;
  } kWords[] = {{"true", J_BOOL}, {"false", J_BOOL}, {"null", J_NULL}};
  for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
    const size_t n = strlen(kWords[i].word);
    if ((size_t)(r->end - r->p) >= n && memcmp(r->p, kWords[i].word, n) == 0) {
      JValue* v = jnew(kWords[i].kind);
      v->text = xstrndup(r->p, n);
      v->len = n;
      r->p += n;
      return v;
    }
  }
  const char* start = r->p;
  while (r->p < r->end && strchr("+-0123456789.eE", *r->p) != NULL) ++r->p;
  if (r->p == start) return NULL;
  JValue* v = jnew(J_NUMBER);
  v->text = xstrndup(start, (size_t)(r->p - start));
  v->len = (size_t)(r->p - start);
  return v;
}

/* Null when the text is not one whole JSON value. */
static JValue* jparse(const char* text, size_t len) {
  JReader r = {text, text + len, 0};
  JValue* v = jvalue(&r);
  jskip(&r);
  if (v != NULL && r.p != r.end) {
    jfree(v);
    return NULL;
  }
  return v;
}

static const JValue* jget(const JValue* v, const char* key) {
  if (v == NULL || v->kind != J_OBJECT) return NULL;
  for (size_t i = 0; i < v->count; ++i) {
    if (strcmp(v->keys[i], key) == 0) return v->items[i];
  }
  return NULL;
}

static const JValue* jat(const JValue* v, size_t index) {
  if (v == NULL || v->kind != J_ARRAY || index >= v->count) return NULL;
  return v->items[index];
}

static size_t jcount(const JValue* v) {
  return v != NULL && v->kind == J_ARRAY ? v->count : 0;
}

static const char* jtext(const JValue* v) {
  return v != NULL && (v->kind == J_STRING || v->kind == J_NUMBER || v->kind == J_BOOL) ? v->text
                                                                                         : "";
}

static bool jis(const JValue* v, const char* text) {
  return v != NULL && v->kind == J_STRING && strcmp(v->text, text) == 0;
}

static unsigned long long jnum(const JValue* v) {
  return v != NULL && v->kind == J_NUMBER ? strtoull(v->text, NULL, 10) : 0;
}

/* Whether any string anywhere in `v` holds `needle`. */
static bool jholds(const JValue* v, const char* needle) {
  if (v == NULL) return false;
  if (v->kind == J_STRING) return strstr(v->text, needle) != NULL;
  for (size_t i = 0; i < v->count; ++i) {
    if (jholds(v->items[i], needle)) return true;
  }
  return false;
}

/* Exact equality of two values (member order kept). */
static bool jequal(const JValue* a, const JValue* b) {
  if (a == NULL || b == NULL) return a == b;
  if (a->kind != b->kind || a->count != b->count) return false;
  if (a->text != NULL || b->text != NULL) {
    if (a->text == NULL || b->text == NULL || a->len != b->len ||
        memcmp(a->text, b->text, a->len) != 0) {
      return false;
    }
  }
  for (size_t i = 0; i < a->count; ++i) {
    if (a->keys != NULL && strcmp(a->keys[i], b->keys[i]) != 0) return false;
    if (!jequal(a->items[i], b->items[i])) return false;
  }
  return true;
}

/* ------------------------------------------------------------ files */

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) fail("cannot write %s: %s", path, strerror(errno));
  fputs(text, f);
  if (fclose(f) != 0) fail("cannot write %s", path);
}

static char* read_file(const char* path, size_t* out_len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    *out_len = 0;
    return xstrndup("", 0);
  }
  size_t cap = 4096, len = 0;
  char* buf = xrealloc(NULL, cap);
  size_t got;
  while ((got = fread(buf + len, 1, cap - len - 1, f)) > 0) {
    len += got;
    if (cap - len < 2) {
      cap *= 2;
      buf = xrealloc(buf, cap);
    }
  }
  fclose(f);
  buf[len] = '\0';
  *out_len = len;
  return buf;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static int thread_count(void) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) fail("cannot open /proc/self/task");
  int n = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

/* ------------------------------------------------------------ the server */

typedef struct {
  pid_t pid;
  int in_fd;  /* its standard input: closing it stops the server */
  int out_fd; /* its standard output: the PORT line */
  unsigned port;
  bool https;
  char dir[64];
  char script_path[128];
  char record_path[128];
  char ca_path[128];
  char url[128];
} Server;

static void server_start(Server* s, const char* script, bool https) {
  memset(s, 0, sizeof *s);
  s->https = https;
  strcpy(s->dir, "/tmp/e2e_host_test_XXXXXX");
  if (mkdtemp(s->dir) == NULL) fail("mkdtemp: %s", strerror(errno));
  strcpy(temp_dirs[0], s->dir);
  snprintf(s->script_path, sizeof s->script_path, "%s/script.json", s->dir);
  snprintf(s->record_path, sizeof s->record_path, "%s/record.jsonl", s->dir);
  snprintf(s->ca_path, sizeof s->ca_path, "%s/ca.pem", s->dir);
  write_file(s->script_path, script);

  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) fail("pipe: %s", strerror(errno));
  for (int i = 0; i < 2; ++i) {
    fcntl(in_pipe[i], F_SETFD, FD_CLOEXEC);
    fcntl(out_pipe[i], F_SETFD, FD_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  char* argv[] = {SCRIPTED_MODEL_SERVER, "--script", s->script_path, "--record", s->record_path,
                  https ? "--ca-file" : "--plain-http", https ? s->ca_path : NULL, NULL};
  const int rc = posix_spawn(&s->pid, SCRIPTED_MODEL_SERVER, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) fail("cannot start %s: %s", SCRIPTED_MODEL_SERVER, strerror(rc));
  s->in_fd = in_pipe[1];
  s->out_fd = out_pipe[0];

  char line[64];
  size_t len = 0;
  while (len + 1 < sizeof line) {
    ssize_t got = read(s->out_fd, line + len, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (line[len] == '\n') break;
    ++len;
  }
  line[len] = '\0';
  if (sscanf(line, "PORT %u", &s->port) != 1 || s->port == 0) {
    fail("the scripted model server did not report its port (got \"%s\")", line);
  }
  snprintf(s->url, sizeof s->url, "%s://127.0.0.1:%u/v1/messages", https ? "https" : "http",
           s->port);
}

/* Stops the server, reaps it and checks that it ended cleanly. */
static void server_stop(Server* s) {
  if (s->pid <= 0) return;
  kill(s->pid, SIGTERM);
  close(s->in_fd);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(s->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  close(s->out_fd);
  s->pid = 0;
  if (got < 0) fail("waitpid: %s", strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the scripted model server ended with status %d", status);
  }
  remove_tree(s->dir);
  temp_dirs[0][0] = '\0';
}

/* The bodies of the requests the server received, parsed, in order. */
typedef struct {
  JValue** bodies;
  size_t count;
} Requests;

static Requests server_requests(const Server* s) {
  Requests out = {NULL, 0};
  size_t len;
  char* text = read_file(s->record_path, &len);
  char* line = text;
  while (line < text + len) {
    char* end = memchr(line, '\n', (size_t)(text + len - line));
    if (end == NULL) end = text + len;
    if (end > line) {
      JValue* record = jparse(line, (size_t)(end - line));
      if (record == NULL) fail("a record line is not JSON: %.*s", (int)(end - line), line);
      const JValue* body = jget(record, "body");
      if (!jis(jget(record, "target"), "/v1/messages") || body == NULL ||
          body->kind != J_STRING) {
        fail("unexpected record line: %.*s", (int)(end - line), line);
      }
      JValue* parsed = jparse(body->text, body->len);
      if (parsed == NULL) fail("a request body is not JSON: %s", body->text);
      out.bodies = xrealloc(out.bodies, (out.count + 1) * sizeof *out.bodies);
      out.bodies[out.count++] = parsed;
      jfree(record);
    }
    line = end + 1;
  }
  free(text);
  return out;
}

static void requests_free(Requests* r) {
  for (size_t i = 0; i < r->count; ++i) jfree(r->bodies[i]);
  free(r->bodies);
  r->bodies = NULL;
  r->count = 0;
}

/* ------------------------------------------------------------ the host */

typedef struct Host Host;
typedef void (*EventHook)(Host* host, const EventContextV1* context, const JValue* event);

struct Host {
  const VarnellApi* api;
  VarnellRuntime* runtime;
  VarnellSessionHandle* session;
  char workspace[64];
  int threads_before;

  /* The host tool "lookup". */
  pthread_mutex_t mutex;
  int tool_calls;
  char* tool_arguments; /* of the last call */
  uint64_t tool_call_size;

  /* Every event, in arrival order. */
  char** events;
  size_t event_count;
  EventHook hook;
  int hook_fired;

  /* Scenario state the hooks use. */
  pthread_t helper;
  bool helper_started;
  uint32_t helper_status;
  uint64_t run_id;
  uint32_t submit_status;
  uint32_t submit_sequence;
};

static const char kToolName[] = "lookup";
static const char kToolDescription[] = "Looks a word up.";
static const char kToolSchema[] = "{\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"}}}";

/* The host's tool: answers "found:<arguments>" in bytes the host owns until
 * release. */
static uint32_t lookup_execute(void* context, const HostCallV1* call, const uint8_t* arguments,
                               uint64_t arguments_len, HostResultV1* result) {
  Host* host = context;
  const char* prefix = "found:";
  char* answer = malloc(strlen(prefix) + arguments_len + 1);
  if (answer == NULL) return 9;
  strcpy(answer, prefix);
  memcpy(answer + strlen(prefix), arguments, arguments_len);
  answer[strlen(prefix) + arguments_len] = '\0';
  pthread_mutex_lock(&host->mutex);
  ++host->tool_calls;
  free(host->tool_arguments);
  host->tool_arguments = xstrndup((const char*)arguments, arguments_len);
  host->tool_call_size = call != NULL ? call->struct_size : 0;
  pthread_mutex_unlock(&host->mutex);
  result->ptr = (const uint8_t*)answer;
  result->len = strlen(answer);
  return 0;
}

static void lookup_release(void* context, HostResultV1* result) {
  (void)context;
  free((void*)result->ptr);
  result->ptr = NULL;
  result->len = 0;
}

static int32_t on_event(void* context, const EventContextV1* event_context, const uint8_t* json,
                        uint64_t json_len) {
  Host* host = context;
  char* copy = xstrndup((const char*)json, json_len);
  pthread_mutex_lock(&host->mutex);
  host->events = xrealloc(host->events, (host->event_count + 1) * sizeof *host->events);
  host->events[host->event_count++] = copy;
  EventHook hook = host->hook;
  pthread_mutex_unlock(&host->mutex);
  if (hook != NULL) {
    JValue* event = jparse(copy, strlen(copy));
    if (event == NULL) fail("an event is not JSON: %s", copy);
    hook(host, event_context, event);
    jfree(event);
  }
  return 0;
}

static void expect_ok(uint32_t status, BytesV1* error, const char* what, const VarnellApi* api) {
  if (status != 0) {
    fail("%s returned %u \"%.*s\"", what, status, (int)error->len,
         error->ptr != NULL ? (const char*)error->ptr : "");
  }
  api->free_bytes(error);
}

/* The host configuration of the scenarios' sessions: the Messages API at the
 * server, accept-edits mode, no shell, the host tool allowed. */
static void fill_host_config(const Host* host, const Server* server, const StringV1* allowed,
                             SessionHostConfigV1* host_config) {
  memset(host_config, 0, sizeof *host_config);
  host_config->struct_size = sizeof *host_config;
  host_config->provider = 1;
  host_config->permission_mode = 1;
  host_config->shell_policy = 1;
  host_config->api_key = str("sk-e2e-test-key");
  host_config->base_url = str(server->url);
  host_config->workspace_root = str(host->workspace);
  host_config->allowed_tools = allowed;
  host_config->allowed_tool_count = 1;
}

/* A runtime with the host tool and a session pointed at the server. */
static void host_open(Host* host, const Server* server) {
  memset(host, 0, sizeof *host);
  host->threads_before = thread_count();
  pthread_mutex_init(&host->mutex, NULL);
  host->api = velnor_varnell_get_api(1);
  CHECK(host->api != NULL);
  strcpy(host->workspace, "/tmp/e2e_host_ws_XXXXXX");
  if (mkdtemp(host->workspace) == NULL) fail("mkdtemp: %s", strerror(errno));
  strcpy(temp_dirs[1], host->workspace);

  HostToolV1 tool;
  memset(&tool, 0, sizeof tool);
  tool.struct_size = sizeof tool;
  tool.context = host;
  tool.name = str(kToolName);
  tool.description = str(kToolDescription);
  tool.input_schema = str(kToolSchema);
  tool.execute = lookup_execute;
  tool.release = lookup_release;
  RuntimeConfigV1 config;
  memset(&config, 0, sizeof config);
  config.struct_size = sizeof config;
  config.host_tools = &tool;
  config.host_tool_count = 1;
  BytesV1 error = {NULL, 0};
  expect_ok(host->api->runtime->runtime_create(&config, NULL, &host->runtime, &error), &error,
            "runtime_create", host->api);

  if (server->https) setenv("SSL_CERT_FILE", server->ca_path, 1);
  StringV1 allowed[1] = {str(kToolName)};
  SessionHostConfigV1 host_config;
  fill_host_config(host, server, allowed, &host_config);
  SessionConfigV1 session_config;
  memset(&session_config, 0, sizeof session_config);
  session_config.struct_size = sizeof session_config;
  session_config.host_config = &host_config;
  session_config.model = str("duvide-sonnet-4-6");
  SessionCallbacksV1 callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.struct_size = sizeof callbacks;
  callbacks.context = host;
  callbacks.on_event = on_event;
  expect_ok(host->api->session->session_create(host->runtime, &session_config, &callbacks,
                                               &host->session, &error),
            &error, "session_create", host->api);
}

/* Destroys the session and the runtime and checks that every engine thread
 * is gone again. */
static void host_close(Host* host) {
  BytesV1 error = {NULL, 0};
  expect_ok(host->api->session->session_destroy(host->session, &error), &error, "session_destroy",
            host->api);
  expect_ok(host->api->runtime->runtime_destroy(host->runtime, &error), &error, "runtime_destroy",
            host->api);
  unsetenv("SSL_CERT_FILE");
  const int threads_after = thread_count();
  if (threads_after != host->threads_before) {
    fail("%d threads before the runtime, %d after its destruction", host->threads_before,
         threads_after);
  }
  for (size_t i = 0; i < host->event_count; ++i) free(host->events[i]);
  free(host->events);
  free(host->tool_arguments);
  pthread_mutex_destroy(&host->mutex);
  remove_tree(host->workspace);
  temp_dirs[1][0] = '\0';
}

static uint32_t host_run(Host* host, uint64_t run_id, const char* prompt, RunResultV1* result,
                         BytesV1* error) {
  RunInputV1 input;
  memset(&input, 0, sizeof input);
  input.struct_size = sizeof input;
  input.kind = 1;
  input.text = str(prompt);
  RunOptionsV1 options;
  memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  options.max_turns = 10;
  options.time_context = 2;
  memset(result, 0, sizeof *result);
  return host->api->session->run_start(host->session, run_id, &input, &options, result, error);
}

/* Runs and expects the call itself to succeed. */
static void host_run_ok(Host* host, uint64_t run_id, const char* prompt, RunResultV1* result) {
  BytesV1 error = {NULL, 0};
  expect_ok(host_run(host, run_id, prompt, result, &error), &error, "run_start", host->api);
}

/* The parsed events from index `from` on; the caller frees them. */
typedef struct {
  JValue** items;
  size_t count;
} Events;

static Events host_events(Host* host, size_t from) {
  Events out = {NULL, 0};
  pthread_mutex_lock(&host->mutex);
  for (size_t i = from; i < host->event_count; ++i) {
    JValue* v = jparse(host->events[i], strlen(host->events[i]));
    if (v == NULL || v->kind != J_OBJECT || v->count != 1) {
      fail("an event is not a one-member JSON object: %s", host->events[i]);
    }
    out.items = xrealloc(out.items, (out.count + 1) * sizeof *out.items);
    out.items[out.count++] = v;
  }
  pthread_mutex_unlock(&host->mutex);
  return out;
}

static void events_free(Events* e) {
  for (size_t i = 0; i < e->count; ++i) jfree(e->items[i]);
  free(e->items);
}

static const char* event_kind(const JValue* event) { return event->keys[0]; }
static const JValue* event_body(const JValue* event) { return event->items[0]; }

/* Index of the first event of `kind` at or after `from`; -1 when none. */
static long find_event(const Events* e, const char* kind, size_t from) {
  for (size_t i = from; i < e->count; ++i) {
    if (strcmp(event_kind(e->items[i]), kind) == 0) return (long)i;
  }
  return -1;
}

/* The text chunks between two event indexes, joined. */
static char* joined_text(const Events* e, size_t from, size_t to) {
  size_t len = 0;
  char* out = xstrndup("", 0);
  for (size_t i = from; i < to && i < e->count; ++i) {
    if (strcmp(event_kind(e->items[i]), "text_chunk") != 0) continue;
    const JValue* text = event_body(e->items[i]);
    out = xrealloc(out, len + text->len + 1);
    memcpy(out + len, text->text, text->len);
    len += text->len;
    out[len] = '\0';
  }
  return out;
}

/* Lists the events on standard error, to show what did arrive. */
static void print_events(const Events* e) {
  for (size_t i = 0; i < e->count; ++i) {
    const char* kind = event_kind(e->items[i]);
    if (strcmp(kind, "prompt_manifest") == 0) {
      fprintf(stderr, "  event %zu: prompt_manifest\n", i);
    } else if (strcmp(kind, "run_state") == 0) {
      fprintf(stderr, "  event %zu: run_state %s\n", i, jtext(jget(event_body(e->items[i]), "phase")));
    } else {
      fprintf(stderr, "  event %zu: %s\n", i, kind);
    }
  }
}

/* Checks that the run_state phases appear in the given order (others may
 * come between) and that the last run_state carries `final_phase`. */
static void expect_phases(const Events* e, const char* const* phases, size_t count,
                          const char* final_phase) {
  size_t want = 0;
  const char* last = NULL;
  for (size_t i = 0; i < e->count; ++i) {
    if (strcmp(event_kind(e->items[i]), "run_state") != 0) continue;
    last = jtext(jget(event_body(e->items[i]), "phase"));
    if (want < count && strcmp(last, phases[want]) == 0) ++want;
  }
  if (want != count) {
    print_events(e);
    fail("run_state phase \"%s\" missing or out of order", phases[want]);
  }
  if (last == NULL || strcmp(last, final_phase) != 0) {
    print_events(e);
    fail("the last run_state phase is \"%s\", expected \"%s\"", last != NULL ? last : "(none)",
         final_phase);
  }
}

/* The last message of a request. */
static const JValue* last_message(const JValue* body) {
  const JValue* messages = jget(body, "messages");
  return jat(messages, jcount(messages) - 1);
}

/* Whether a user message of a request holds `text` (as its content or in a
 * text block). */
static bool user_text_in(const JValue* body, const char* text) {
  const JValue* messages = jget(body, "messages");
  for (size_t i = 0; i < jcount(messages); ++i) {
    const JValue* m = jat(messages, i);
    if (!jis(jget(m, "role"), "user")) continue;
    const JValue* content = jget(m, "content");
    if (content != NULL && content->kind == J_STRING && strstr(content->text, text) != NULL) return true;
    for (size_t b = 0; b < jcount(content); ++b) {
      const JValue* block = jat(content, b);
      if (jis(jget(block, "type"), "text") && strstr(jtext(jget(block, "text")), text) != NULL) {
        return true;
      }
    }
  }
  return false;
}

static void set_hook(Host* host, EventHook hook) {
  pthread_mutex_lock(&host->mutex);
  host->hook = hook;
  pthread_mutex_unlock(&host->mutex);
}

/* ------------------------------------------------------------ scenarios */

static const char kToolThenText[] =
    "["
    "{\"content\":[{\"type\":\"text\",\"text\":\"Let me look.\"},"
    "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"lookup\",\"input\":{\"q\":\"word\"}}],"
    "\"usage\":{\"input_tokens\":120,\"output_tokens\":17}},"
    "{\"content\":[{\"type\":\"text\",\"text\":\"It means hello.\"}],"
    "\"usage\":{\"input_tokens\":150,\"output_tokens\":9}}"
    "]";

/* One run: the model asks for the host tool, then answers. Over HTTPS, with
 * the server's authority trusted through SSL_CERT_FILE. */
static void scenario_tool_round_trip(void) {
  Server server;
  server_start(&server, kToolThenText, true);
  Host host;
  host_open(&host, &server);

  RunResultV1 result;
  host_run_ok(&host, 1, "What does word mean?", &result);
  CHECK(result.struct_size == sizeof(RunResultV1));
  CHECK(result.stop_code == 1); /* end_turn */
  CHECK(result.tool_call_count == 1);
  CHECK(result.turn_count == 2);
  CHECK(host.tool_calls == 1);
  CHECK(strcmp(host.tool_arguments, "{\"q\":\"word\"}") == 0);
  CHECK(host.tool_call_size == sizeof(HostCallV1));

  Events events = host_events(&host, 0);
  const long manifest = find_event(&events, "prompt_manifest", 0);
  const long first_text = find_event(&events, "text_chunk", 0);
  const long tool_start = find_event(&events, "tool_start", 0);
  const long tool_result = find_event(&events, "tool_result", 0);
  const long first_usage = find_event(&events, "usage", 0);
  const long second_text = find_event(&events, "text_chunk", (size_t)(tool_result + 1));
  const long second_usage = find_event(&events, "usage", (size_t)(tool_result + 1));
  if (manifest < 0 || first_text < 0 || tool_start < 0 || tool_result < 0 || first_usage < 0 ||
      second_text < 0 || second_usage < 0 || !(manifest < first_text) ||
      !(first_text < tool_start) || !(first_usage < tool_result) ||
      !(tool_start < tool_result) || !(tool_result < second_text)) {
    print_events(&events);
    fail("events missing or out of order");
  }
  const JValue* start = event_body(events.items[tool_start]);
  CHECK(jis(jget(start, "id"), "toolu_1"));
  CHECK(jis(jget(start, "name"), "lookup"));
  CHECK(jis(jget(start, "input"), "{\"q\":\"word\"}"));
  const JValue* tool_done = event_body(events.items[tool_result]);
  CHECK(jis(jget(tool_done, "id"), "toolu_1"));
  CHECK(jis(jget(tool_done, "content"), "found:{\"q\":\"word\"}"));
  CHECK(strcmp(jtext(jget(tool_done, "is_error")), "false") == 0);
  const JValue* usage1 = event_body(events.items[first_usage]);
  const JValue* usage2 = event_body(events.items[second_usage]);
  CHECK(jnum(jget(usage1, "input_tokens")) == 120 && jnum(jget(usage1, "output_tokens")) == 17);
  CHECK(jnum(jget(usage2, "input_tokens")) == 150 && jnum(jget(usage2, "output_tokens")) == 9);
  char* before = joined_text(&events, 0, (size_t)tool_start);
  char* after = joined_text(&events, (size_t)tool_result, events.count);
  if (strcmp(before, "Let me look.") != 0 || strcmp(after, "It means hello.") != 0) {
    fail("text chunks \"%s\" / \"%s\"", before, after);
  }
  free(before);
  free(after);
  static const char* const kPhases[] = {"generating", "executing_tools", "generating",
                                        "finalizing"};
  expect_phases(&events, kPhases, 4, "completed");
  for (size_t i = 0; i < events.count; ++i) {
    if (strcmp(event_kind(events.items[i]), "run_state") == 0) {
      CHECK(jnum(jget(event_body(events.items[i]), "run_id")) == 1);
    }
  }
  events_free(&events);

  Requests requests = server_requests(&server);
  CHECK(requests.count == 2);
  const JValue* system = jget(requests.bodies[0], "system");
  CHECK(system != NULL && jholds(system, "# Environment"));
  CHECK(jequal(system, jget(requests.bodies[1], "system")));
  const JValue* last = last_message(requests.bodies[1]);
  CHECK(jis(jget(last, "role"), "user"));
  const JValue* block = jat(jget(last, "content"), 0);
  CHECK(jis(jget(block, "type"), "tool_result"));
  CHECK(jis(jget(block, "tool_use_id"), "toolu_1"));
  CHECK(jholds(jget(block, "content"), "found:{\"q\":\"word\"}"));
  requests_free(&requests);

  host_close(&host);
  server_stop(&server);
}

/* Submits an input on the first text chunk, from inside the event callback. */
static void submit_on_first_text(Host* host, const EventContextV1* context, const JValue* event) {
  if (strcmp(event_kind(event), "text_chunk") != 0 || host->hook_fired++ != 0) return;
  SubmittedInputV1 input;
  memset(&input, 0, sizeof input);
  input.struct_size = sizeof input;
  input.input_id = 77;
  input.text = str("Also say it in French.");
  InputReceiptV1 receipt;
  BytesV1 error = {NULL, 0};
  host->submit_status =
      host->api->session->submit_input(context->session, context->run_id, &input, &receipt, &error);
  if (host->submit_status != 0) {
    fprintf(stderr, "submit_input: %u \"%.*s\"\n", host->submit_status, (int)error.len,
            error.ptr != NULL ? (const char*)error.ptr : "");
  }
  host->api->free_bytes(&error);
  host->submit_sequence = receipt.sequence;
}

/* An input submitted during the first turn is adopted at the next turn
 * boundary and sent as a user message. */
static void scenario_submitted_input(void) {
  Server server;
  server_start(&server, kToolThenText, false);
  Host host;
  host_open(&host, &server);
  set_hook(&host, submit_on_first_text);

  RunResultV1 result;
  host_run_ok(&host, 5, "What does word mean?", &result);
  CHECK(host.hook_fired > 0);
  CHECK(host.submit_status == 0);
  CHECK(host.submit_sequence == 1);
  CHECK(result.stop_code == 1);
  CHECK(result.submitted_input_count == 1);
  CHECK(result.adopted_input_count == 1);

  Events events = host_events(&host, 0);
  const long adopted = find_event(&events, "input_adopted", 0);
  const long tool_result = find_event(&events, "tool_result", 0);
  if (adopted < 0 || tool_result < 0 || adopted < tool_result) {
    print_events(&events);
    fail("no input_adopted event after the tool round");
  }
  CHECK(jnum(jget(event_body(events.items[adopted]), "input_id")) == 77);
  CHECK(jnum(jget(event_body(events.items[adopted]), "sequence")) == 1);
  events_free(&events);

  Requests requests = server_requests(&server);
  CHECK(requests.count == 2);
  CHECK(!user_text_in(requests.bodies[0], "Also say it in French."));
  CHECK(user_text_in(requests.bodies[1], "Also say it in French."));
  requests_free(&requests);

  host_close(&host);
  server_stop(&server);
}

static void* abort_run(void* context) {
  Host* host = context;
  BytesV1 error = {NULL, 0};
  host->helper_status = host->api->session->run_abort(host->session, host->run_id, 1, &error);
  host->api->free_bytes(&error);
  return NULL;
}

static void abort_on_first_text(Host* host, const EventContextV1* context, const JValue* event) {
  (void)context;
  if (strcmp(event_kind(event), "text_chunk") != 0 || host->hook_fired++ != 0) return;
  if (pthread_create(&host->helper, NULL, abort_run, host) != 0) fail("pthread_create");
  host->helper_started = true;
}

/* An abort while the server holds the stream open ends the run aborted; the
 * session then takes a new run. The stall outlasts any test time-out, so
 * only the abort can end the first run. */
static void scenario_abort_mid_stream(void) {
  Server server;
  server_start(&server,
               "[{\"content\":[{\"type\":\"text\",\"text\":\"Thinking it over at length\"}],"
               "\"stall_ms\":3600000},"
               "{\"content\":[{\"type\":\"text\",\"text\":\"Back again.\"}]}]",
               false);
  Host host;
  host_open(&host, &server);
  host.run_id = 9;
  set_hook(&host, abort_on_first_text);

  RunResultV1 result;
  host_run_ok(&host, 9, "Take your time.", &result);
  CHECK(host.helper_started);
  pthread_join(host.helper, NULL);
  CHECK(host.helper_status == 0);
  CHECK(result.stop_code == 3); /* aborted */
  set_hook(&host, NULL);
  Events events = host_events(&host, 0);
  static const char* const kPhases[] = {"generating"};
  expect_phases(&events, kPhases, 1, "aborted");
  const size_t first_run_events = events.count;
  events_free(&events);

  host_run_ok(&host, 10, "Again?", &result);
  CHECK(result.stop_code == 1);
  events = host_events(&host, first_run_events);
  expect_phases(&events, kPhases, 1, "completed");
  char* text = joined_text(&events, 0, events.count);
  if (strcmp(text, "Back again.") != 0) fail("second run text \"%s\"", text);
  free(text);
  events_free(&events);

  Requests requests = server_requests(&server);
  CHECK(requests.count == 2);
  CHECK(user_text_in(requests.bodies[1], "Again?"));
  requests_free(&requests);

  host_close(&host);
  server_stop(&server);
}

static const char kOverloaded[] =
    "{\"status\":529,\"retry_after\":\"0\",\"error_type\":\"overloaded_error\","
    "\"message\":\"Overloaded\"}";

/* Two overloaded answers then a reply: the provider waits out the back-off
 * (Retry-After 0) and the run succeeds. An overloaded error inside an open
 * stream is retried by the turn itself, which tells the host with a
 * retry_notice. With no retries allowed the first overloaded answer ends the
 * run with api_error and a model_error event. */
static void scenario_overload_backoff(void) {
  char script[1024];
  snprintf(script, sizeof script,
           "[%s,%s,{\"content\":[{\"type\":\"text\",\"text\":\"Made it.\"}]},"
           "{\"content\":[{\"type\":\"text\",\"text\":\"Half an answ\"}],"
           "\"error_event\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}},"
           "{\"content\":[{\"type\":\"text\",\"text\":\"Whole answer.\"}]},%s,%s]",
           kOverloaded, kOverloaded, kOverloaded, kOverloaded);
  Server server;
  server_start(&server, script, false);
  Host host;
  host_open(&host, &server);

  unsetenv("DUVIDE_CODE_MAX_RETRIES");
  RunResultV1 result;
  host_run_ok(&host, 1, "Hello?", &result);
  CHECK(result.stop_code == 1);
  Events events = host_events(&host, 0);
  CHECK(find_event(&events, "model_error", 0) < 0);
  char* text = joined_text(&events, 0, events.count);
  if (strcmp(text, "Made it.") != 0) fail("text \"%s\"", text);
  free(text);
  size_t seen = events.count;
  events_free(&events);
  Requests requests = server_requests(&server);
  CHECK(requests.count == 3);
  CHECK(jequal(requests.bodies[0], requests.bodies[2]));
  requests_free(&requests);

  /* Overloaded in the middle of the stream: the turn's own back-off. */
  host_run_ok(&host, 2, "And now?", &result);
  CHECK(result.stop_code == 1);
  events = host_events(&host, seen);
  const long notice = find_event(&events, "retry_notice", 0);
  if (notice < 0) {
    print_events(&events);
    fail("no retry_notice after an overloaded stream");
  }
  CHECK(jnum(jget(event_body(events.items[notice]), "attempt")) == 1);
  CHECK(jnum(jget(event_body(events.items[notice]), "max")) == 10);
  CHECK(find_event(&events, "retry_notice", (size_t)notice + 1) < 0);
  static const char* const kRetrying[] = {"generating", "retrying", "generating"};
  expect_phases(&events, kRetrying, 3, "completed");
  text = joined_text(&events, (size_t)notice, events.count);
  if (strcmp(text, "Whole answer.") != 0) fail("text after the retry \"%s\"", text);
  free(text);
  seen += events.count;
  events_free(&events);
  requests = server_requests(&server);
  CHECK(requests.count == 5);
  requests_free(&requests);

  /* One attempt only: the overloaded answer is final. */
  setenv("DUVIDE_CODE_MAX_RETRIES", "1", 1);
  host_run_ok(&host, 3, "Once more?", &result);
  unsetenv("DUVIDE_CODE_MAX_RETRIES");
  CHECK(result.stop_code == 5); /* api_error */
  events = host_events(&host, seen);
  CHECK(find_event(&events, "retry_notice", 0) < 0);
  const long error = find_event(&events, "model_error", 0);
  if (error < 0) {
    print_events(&events);
    fail("no model_error event");
  }
  /* The server's own report: category, status, type and message. */
  const JValue* report = event_body(events.items[error]);
  if (jnum(jget(report, "run_id")) != 3 || !jis(jget(report, "category"), "overloaded") ||
      jnum(jget(report, "http_status")) != 529 || !jis(jget(report, "type"), "overloaded_error") ||
      !jis(jget(report, "retry"), "retryable") || !jholds(jget(report, "message"), "Overloaded")) {
    fail("model_error does not carry the server's report: %s", host.events[seen + (size_t)error]);
  }
  expect_phases(&events, NULL, 0, "failed");
  seen += events.count;
  events_free(&events);
  requests = server_requests(&server);
  CHECK(requests.count == 6);
  requests_free(&requests);

  /* No attempt at all: the turn ends before anything is sent. */
  setenv("DUVIDE_CODE_MAX_RETRIES", "0", 1);
  host_run_ok(&host, 4, "Last try?", &result);
  unsetenv("DUVIDE_CODE_MAX_RETRIES");
  CHECK(result.stop_code == 5);
  events = host_events(&host, seen);
  CHECK(find_event(&events, "model_error", 0) >= 0);
  expect_phases(&events, NULL, 0, "failed");
  events_free(&events);
  requests = server_requests(&server);
  CHECK(requests.count == 6);
  requests_free(&requests);

  host_close(&host);
  server_stop(&server);
}

static const char kContinuationNotice[] =
    "Your previous response was cut off by the token limit. Continue exactly where you left off, "
    "without repeating.";

/* A reply stopped by the output limit is continued: the next request ends
 * with the continuation notice and the answer goes on after it. */
static void scenario_output_limit_continuation(void) {
  Server server;
  server_start(&server,
               "[{\"content\":[{\"type\":\"text\",\"text\":\"The first half of the answer\"}],"
               "\"stop_reason\":\"max_tokens\"},"
               "{\"content\":[{\"type\":\"text\",\"text\":\" and the second half.\"}]}]",
               false);
  Host host;
  host_open(&host, &server);

  RunResultV1 result;
  host_run_ok(&host, 1, "Write a long answer.", &result);
  CHECK(result.stop_code == 1);
  CHECK(result.turn_count == 2);
  Events events = host_events(&host, 0);
  char* text = joined_text(&events, 0, events.count);
  if (strcmp(text, "The first half of the answer and the second half.") != 0) {
    fail("text \"%s\"", text);
  }
  free(text);
  static const char* const kPhases[] = {"generating"};
  expect_phases(&events, kPhases, 1, "completed");
  events_free(&events);

  Requests requests = server_requests(&server);
  CHECK(requests.count == 2);
  const JValue* messages = jget(requests.bodies[1], "messages");
  const size_t n = jcount(messages);
  CHECK(n >= 3);
  const JValue* cut = jat(messages, n - 2);
  CHECK(jis(jget(cut, "role"), "assistant"));
  CHECK(jholds(jget(cut, "content"), "The first half of the answer"));
  const JValue* notice = jat(messages, n - 1);
  CHECK(jis(jget(notice, "role"), "user"));
  if (!jholds(jget(notice, "content"), kContinuationNotice)) {
    fail("the last message of the second request is not the continuation notice");
  }
  CHECK(!user_text_in(requests.bodies[0], kContinuationNotice));
  requests_free(&requests);

  host_close(&host);
  server_stop(&server);
}

/* The script of the compaction scenarios: five tool rounds, the answer, the
 * summary a compaction asks for, and the answer of the run after it. */
static void compaction_script(char* script, size_t size) {
  size_t len = 0;
  len += (size_t)snprintf(script + len, size - len, "[");
  for (int i = 1; i <= 5; ++i) {
    len += (size_t)snprintf(script + len, size - len,
                            "{\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_%d\",\"name\":"
                            "\"lookup\",\"input\":{\"q\":\"word%d\"}}]},",
                            i, i);
  }
  len += (size_t)snprintf(script + len, size - len,
                          "{\"content\":[{\"type\":\"text\",\"text\":\"All five found.\"}]},"
                          "{\"content\":[{\"type\":\"text\",\"text\":\"SUMMARY-7f3a: five words "
                          "were looked up.\"}]},"
                          "{\"content\":[{\"type\":\"text\",\"text\":\"Continuing.\"}]}]");
  CHECK(len < size);
}

/* The first run of the compaction scenarios and the compaction after it. The
 * session keeps the newest ten messages, so the run makes twelve (five tool
 * rounds) and opens with a long request that compaction hides. */
static void run_and_compact(Host* host, const Server* server) {
  /* A long opening request, so hiding it saves well over the required share. */
  char prompt[6000];
  strcpy(prompt, "OPENING-REQUEST Look up five words, one at a time.");
  for (size_t at = strlen(prompt); at + 40 < sizeof prompt; at = strlen(prompt)) {
    strcat(prompt, " The words matter a great deal to me.");
  }
  RunResultV1 result;
  host_run_ok(host, 1, prompt, &result);
  CHECK(result.stop_code == 1);
  CHECK(result.tool_call_count == 5);
  CHECK(host->tool_calls == 5);

  CompactResultV1 compacted;
  BytesV1 error = {NULL, 0};
  expect_ok(host->api->session_control->compact(host->session, 1, &compacted, &error), &error,
            "compact", host->api);
  CHECK(compacted.struct_size == sizeof(CompactResultV1));
  if (compacted.outcome != 1) {
    fail("compact outcome %u (1 compacted, 2 no change, 3 degraded, 4 cancelled), tokens %llu -> "
         "%llu; the summary request was %s",
         compacted.outcome, (unsigned long long)compacted.tokens_before,
         (unsigned long long)compacted.tokens_after,
         server_requests(server).count == 7 ? "sent" : "never sent");
  }
  CHECK(compacted.tokens_after < compacted.tokens_before);
}

/* A server with the compaction script, a host on it, and its first run
 * compacted. */
static void open_compacted(Host* host, Server* server) {
  char script[4096];
  compaction_script(script, sizeof script);
  server_start(server, script, false);
  host_open(host, server);
  run_and_compact(host, server);
}

/* The requests of a compaction scenario once the run after the compaction
 * is over: the summary request, then the next run's request with the summary
 * in place of the hidden messages. */
static void expect_summary_in_next_request(const Server* server) {
  Requests requests = server_requests(server);
  CHECK(requests.count == 8);
  /* The summary request: one user message, no tools. */
  const JValue* summary_request = requests.bodies[6];
  CHECK(jcount(jget(summary_request, "messages")) == 1);
  CHECK(jholds(jget(summary_request, "messages"), "Summarize this conversation for compaction:"));
  CHECK(jholds(jget(summary_request, "messages"), "OPENING-REQUEST"));
  CHECK(jcount(jget(summary_request, "tools")) == 0);
  const JValue* next = requests.bodies[7];
  CHECK(jholds(jget(next, "messages"), "SUMMARY-7f3a: five words were looked up."));
  CHECK(!jholds(jget(next, "messages"), "OPENING-REQUEST"));
  CHECK(jholds(jget(next, "messages"), "found:"));
  CHECK(user_text_in(next, "Carry on."));
  CHECK(jcount(jget(next, "messages")) < jcount(jget(requests.bodies[5], "messages")) + 2);
  requests_free(&requests);
}

/* compact between two runs: the next request carries the summary in place
 * of the older messages. */
static void scenario_compact_between_runs(void) {
  Server server;
  Host host;
  open_compacted(&host, &server);

  RunResultV1 result;
  host_run_ok(&host, 2, "Carry on.", &result);
  CHECK(result.stop_code == 1);
  expect_summary_in_next_request(&server);

  host_close(&host);
  server_stop(&server);
}

static int32_t file_write(void* context, const uint8_t* bytes, uint64_t length) {
  return fwrite(bytes, 1, length, (FILE*)context) == length ? 0 : 1;
}

static int32_t file_read(void* context, uint8_t* buffer, uint64_t capacity, uint64_t* count) {
  const size_t n = capacity == 0 ? 0 : fread(buffer, 1, capacity, (FILE*)context);
  if (n == 0 && ferror((FILE*)context)) return 1;
  *count = n;
  return 0;
}

/* restore after compaction: the compacted session is exported to a file and
 * closed; restored from the file, its next run sends the restored messages. */
static void scenario_restore_after_compaction(void) {
  Server server;
  Host host;
  open_compacted(&host, &server);

  char path[128];
  snprintf(path, sizeof path, "%s/checkpoint.bin", host.workspace);
  CheckpointLimitsV1 limits;
  memset(&limits, 0, sizeof limits);
  limits.struct_size = sizeof limits;
  limits.max_stream_bytes = 64u << 20;
  limits.max_section_bytes = 64u << 20;
  limits.max_text_bytes = 16u << 20;
  limits.max_messages = 100000;
  limits.max_blocks_per_message = 4096;
  limits.chunk_bytes = 65536;
  FILE* out = fopen(path, "wb");
  CHECK(out != NULL);
  CheckpointSinkV1 sink;
  memset(&sink, 0, sizeof sink);
  sink.struct_size = sizeof sink;
  sink.context = out;
  sink.write = file_write;
  CheckpointExportV1 export_config;
  memset(&export_config, 0, sizeof export_config);
  export_config.struct_size = sizeof export_config;
  export_config.limits = &limits;
  export_config.sink = &sink;
  CheckpointExportResultV1 exported;
  BytesV1 error = {NULL, 0};
  expect_ok(host.api->session_control->export_checkpoint(host.session, &export_config, &exported, &error),
            &error, "export_checkpoint", host.api);
  CHECK(fclose(out) == 0);
  expect_ok(host.api->session->session_destroy(host.session, &error), &error, "session_destroy", host.api);
  host.session = NULL;

  FILE* in = fopen(path, "rb");
  CHECK(in != NULL);
  CheckpointSourceV1 source;
  memset(&source, 0, sizeof source);
  source.struct_size = sizeof source;
  source.context = in;
  source.read = file_read;
  StringV1 allowed[1] = {str(kToolName)};
  SessionHostConfigV1 host_config;
  fill_host_config(&host, &server, allowed, &host_config);
  SessionRestoreConfigV1 restore;
  memset(&restore, 0, sizeof restore);
  restore.struct_size = sizeof restore;
  restore.host_config = &host_config;
  restore.source = &source;
  restore.limits = &limits;
  SessionCallbacksV1 callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.struct_size = sizeof callbacks;
  callbacks.context = &host;
  callbacks.on_event = on_event;
  BytesV1 report = {NULL, 0};
  expect_ok(host.api->session_control->session_restore(host.runtime, &restore, &callbacks, &host.session,
                                                       &report, &error),
            &error, "session_restore", host.api);
  fclose(in);
  JValue* parsed = jparse((const char*)report.ptr, report.len);
  CHECK(parsed != NULL);
  CHECK(jis(jget(parsed, "schema"), "varnell.restore-report/v1"));
  CHECK(jis(jget(parsed, "health"), "complete"));
  CHECK(jnum(jget(parsed, "checkpoint_generation")) == exported.checkpoint_generation);
  CHECK(jcount(jget(parsed, "issues")) == 0);
  jfree(parsed);
  host.api->free_bytes(&report);

  RunResultV1 result;
  host_run_ok(&host, 2, "Carry on.", &result);
  CHECK(result.stop_code == 1);
  expect_summary_in_next_request(&server);

  host_close(&host);
  server_stop(&server);
}

static const struct {
  const char* name;
  void (*run)(void);
} kScenarios[] = {
    {"tool_round_trip", scenario_tool_round_trip},
    {"submitted_input", scenario_submitted_input},
    {"abort_mid_stream", scenario_abort_mid_stream},
    {"overload_backoff", scenario_overload_backoff},
    {"output_limit_continuation", scenario_output_limit_continuation},
    {"compact_between_runs", scenario_compact_between_runs},
    {"restore_after_compaction", scenario_restore_after_compaction},
};

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const size_t count = sizeof kScenarios / sizeof kScenarios[0];
  for (int a = 1; a < argc; ++a) {
    bool known = false;
    for (size_t i = 0; i < count; ++i) known = known || strcmp(argv[a], kScenarios[i].name) == 0;
    if (!known) {
      fprintf(stderr, "e2e_host_test: unknown scenario %s\n", argv[a]);
      return 2;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    bool selected = argc == 1;
    for (int a = 1; a < argc; ++a) selected = selected || strcmp(argv[a], kScenarios[i].name) == 0;
    if (!selected) continue;
    current_scenario = kScenarios[i].name;
    kScenarios[i].run();
    fprintf(stderr, "e2e_host_test: %s: ok\n", kScenarios[i].name);
  }
  return 0;
}
