// The history schema as its steps build it: the ledger a new store ends
// with, upgrades from an older store, and the rules the tables enforce.
#include "app/history/history_migrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/history/database_testing.hpp"
#include "app/history/migrations.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/text.hpp"

namespace {

using app::history_store::historyMigrations;
using history_testing::RawConnection;
using sqlite::Database;
using sqlite::Error;
using sqlite::Migration;

std::vector<Migration> firstSteps(std::size_t n) {
  auto all = historyMigrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::expected<void, Error> openAndClose(const std::string& path, std::span<const Migration> list) {
  auto db = Database::create({path, false}, list);
  if (!db) return std::unexpected(db.error());
  return Database::destroy(*db);
}

// The error message of `sql` on the raw connection ("" when it succeeds).
std::string failure(RawConnection& raw, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(raw.get(), sql.c_str(), nullptr, nullptr, &message);
  std::string text = rc == SQLITE_OK ? "" : (message ? message : "error");
  sqlite3_free(message);
  return text;
}

std::string u64(unsigned n) {
  char out[40];
  std::snprintf(out, sizeof out, "x'%016x'", n);
  return out;
}

std::string workspace(unsigned id, const char* kind, int visible) {
  return "INSERT INTO workspaces(id,epoch,kind,visible,recent_order,canonical_root,display_name) VALUES(" + u64(id) +
         "," + u64(1) + ",'" + kind + "'," + std::to_string(visible) + "," + u64(id) + ",x'2f" +
         std::to_string(10 + id) + "',x'61')";
}

std::string task(unsigned id, unsigned workspaceId) {
  return "INSERT INTO tasks(id,recent_order,workspace_id,workspace_epoch,title_redacted,archived,permission_profile,"
         "permission_interaction,binding_epoch,execution_generation,protocol,next_run_generation,checkpoint_anchor,"
         "checkpoint_attempt,permission_review_delegated,approval_revision,workspace_root,title,model) VALUES(" +
         u64(id) + "," + u64(id) + "," + u64(workspaceId) + "," + u64(1) +
         ",0,0,'approval_required','interactive'," + u64(1) + "," + u64(1) + ",'anthropic_messages'," + u64(0) +
         ",'none','none',0," + u64(1) + ",x'2f61',x'',x'6d')";
}

std::string run(unsigned taskId, unsigned id, const std::string& cause) {
  return "INSERT INTO runs(task_id,id,ordinal,coverage,generation,execution_generation,execution_protocol,"
         "execution_model,permission_profile,permission_interaction,assistant_redacted,phase,cause,input_tokens,"
         "output_tokens,cache_read_input_tokens,cache_creation_input_tokens,diagnostic_truncated,diagnostic_redacted,"
         "next_activity_order,input_json,assistant,commentary_ends_json,diagnostic,outputs_json) VALUES(" +
         u64(taskId) + "," + u64(id) + "," + std::to_string(id) + ",'covered'," + u64(id) + "," + u64(1) +
         ",'anthropic_messages',x'6d','approval_required','interactive',0,'completed'," + cause + "," + u64(0) + "," +
         u64(0) + "," + u64(0) + "," + u64(0) + ",0,0," + u64(1) + ",'{}',x'','[]',x'','[]')";
}

TEST(HistoryMigrations, ANewStoreEndsWithTheWholeLedgerAndOneIdentity) {
  varnell::testing::TempDir dir("history-schema-");
  const std::string path = dir / "workbench-history.sqlite";
  auto db = Database::create({path, false}, historyMigrations());
  ASSERT_TRUE(db) << sqlite::errorName(db.error());
  EXPECT_EQ((*db)->schemaVersion(), 17u);
  ASSERT_TRUE(Database::destroy(*db));

  RawConnection raw(path);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 17);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM handoff_store_identity"), 1);
  EXPECT_EQ(raw.integer("SELECT length(identity) FROM handoff_store_identity WHERE singleton=1"), 16);
  EXPECT_NE(failure(raw, "INSERT INTO handoff_store_identity VALUES(1,randomblob(16))"), "");
  EXPECT_NE(failure(raw, "INSERT INTO handoff_store_identity VALUES(2,randomblob(16))"), "");
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  // Opening again applies nothing.
  ASSERT_TRUE(openAndClose(path, historyMigrations()));
  EXPECT_EQ(raw.integer("SELECT count(*) FROM handoff_store_identity"), 1);
}

// The checksums of released steps never change; a failure here means a
// released step was edited, which every existing store would refuse.
TEST(HistoryMigrations, ReleasedStepsKeepTheirChecksums) {
  const char* const golden[][2] = {
#include "app/history/history_migrations_golden.inc"
  };
  auto list = historyMigrations();
  ASSERT_EQ(list.size(), std::size(golden));
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto sum = sqlite::migrations::checksum(list[i]);
    ASSERT_TRUE(sum);
    EXPECT_EQ(list[i].name, golden[i][0]);
    EXPECT_EQ(varnell::text::lowerHex(*sum), golden[i][1]) << list[i].name;
  }
}

TEST(HistoryMigrations, AnOlderStoreGainsTheLaterStepsInOneOpenOrNoneOfThem) {
  varnell::testing::TempDir dir("history-schema-");
  const std::string path = dir / "workbench-history.sqlite";
  ASSERT_TRUE(openAndClose(path, firstSteps(11)));
  {
    RawConnection raw(path);
    for (const std::string& sql :
         {workspace(1, "manual", 1), workspace(2, "manual", 0), workspace(3, "automatic", 1),
          workspace(4, "manual", 1), task(1, 1), task(2, 2), task(3, 3), task(4, 4)}) {
      ASSERT_EQ(failure(raw, sql), "") << sql;
    }
    ASSERT_EQ(failure(raw, "UPDATE workspaces SET project_removed=1 WHERE id=" + u64(4)), "");
  }

  // A failing step 15 leaves the store at 11, with no trace of 12 to 14.
  auto broken = firstSteps(17);
  broken[14].sql = "CREATE TABLE handoff_store_identity(x); SELECT no_such_function();";
  auto failed = openAndClose(path, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::MigrationFailed);
  {
    RawConnection raw(path);
    EXPECT_EQ(raw.integer("SELECT max(version) FROM _harrowby_storage_migrations"), 11);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('tasks') WHERE name='project_id'"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('workspaces') WHERE name='project_removed'"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name='handoff_store_identity'"), 0);
  }

  ASSERT_TRUE(openAndClose(path, historyMigrations()));
  RawConnection raw(path);
  EXPECT_EQ(raw.integer("SELECT max(version) FROM _harrowby_storage_migrations"), 17);
  EXPECT_EQ(raw.text("SELECT group_concat(project_entry, ',') FROM (SELECT project_entry FROM workspaces ORDER BY id)"),
            "1,0,0,0");
  EXPECT_EQ(raw.text("SELECT group_concat(iif(project_id IS NULL,'-',hex(project_id)), ',') FROM (SELECT project_id FROM tasks "
                     "ORDER BY id)"),
            "0000000000000001,0000000000000002,-,0000000000000004");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('workspaces') WHERE name='project_removed'"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM handoff_store_identity"), 1);
  EXPECT_EQ(raw.text("PRAGMA foreign_key_check"), "");
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

TEST(HistoryMigrations, FailedSubmissionsLoseOnlyTheReasonsHistoryDoesNotKeep) {
  varnell::testing::TempDir dir("history-schema-");
  const std::string path = dir / "workbench-history.sqlite";
  ASSERT_TRUE(openAndClose(path, firstSteps(6)));
  const struct {
    const char* payload;
    const char* after;
  } cases[] = {
      {R"({"state":"failed","failure_reason":"task_busy","blocking_task_id":null})",
       R"({"state":"failed","blocking_task_id":null})"},
      {R"({"state":"failed","failure_reason":"schedule_failed","blocking_task_id":null})",
       R"({"state":"failed","blocking_task_id":null})"},
      {R"({"state":"failed","failure_reason":"models_catalog_loading","blocking_task_id":7})",
       R"({"state":"failed","failure_reason":"models_catalog_loading","blocking_task_id":7})"},
      {R"({"state":"failed","failure_reason":"session_capacity","blocking_task_id":null})",
       R"({"state":"failed","failure_reason":"session_capacity","blocking_task_id":null})"},
      {R"({"state":"waiting","failure_reason":"too_late","blocking_task_id":null})",
       R"({"state":"waiting","failure_reason":"too_late","blocking_task_id":null})"},
  };
  {
    RawConnection raw(path);
    ASSERT_EQ(failure(raw, workspace(1, "manual", 1)), "");
    ASSERT_EQ(failure(raw, task(1, 1)), "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      std::string sql = "INSERT INTO task_input_submissions VALUES(" + u64(1) + ",x'6f70" + std::to_string(10 + i) +
                        "'," + std::to_string(i) + ",'" + cases[i].payload + "')";
      ASSERT_EQ(failure(raw, sql), "") << sql;
    }
  }
  ASSERT_TRUE(openAndClose(path, historyMigrations()));
  RawConnection raw(path);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string sql = "SELECT payload FROM task_input_submissions WHERE ordinal=" + std::to_string(i);
    EXPECT_EQ(raw.text(sql.c_str()), cases[i].after) << cases[i].payload;
  }
}

TEST(HistoryMigrations, TheTablesRefuseRowsThatBreakTheirRules) {
  varnell::testing::TempDir dir("history-schema-");
  const std::string path = dir / "workbench-history.sqlite";
  ASSERT_TRUE(openAndClose(path, historyMigrations()));
  RawConnection raw(path);
  ASSERT_EQ(failure(raw, workspace(1, "manual", 1)), "");
  ASSERT_EQ(failure(raw, task(1, 1)), "");

  const char* const causes[] = {
      "user_cancel", "approval_mode_change", "account_logout", "edit_and_rerun", "timeout", "session_close",
      "app_shutdown", "event_pipeline_failure", "event_payload_too_large", "queue_capacity_failure",
      "ui_pipeline_failure", "permission_required", "agent_failure", "provider_failure", "tool_failure",
      "image_input_unsupported", "stale_catalog", "skill_not_found", "invalid_skill_arguments",
      "skill_policy_violation", "skill_unavailable", "resource_limit", "dependency_contract_failure"};
  unsigned id = 1;
  for (const char* cause : causes) {
    EXPECT_EQ(failure(raw, run(1, id++, std::string("'") + cause + "'")), "") << cause;
  }
  EXPECT_EQ(failure(raw, run(1, id++, "NULL")), "");

  const struct {
    std::string sql;
    const char* message;
  } refused[] = {
      {run(1, 90, "'bogus'"), "runs_cause_domain"},
      {run(1, 91, "'user_cancel'") + ";UPDATE runs SET model_error_json='[]' WHERE id=" + u64(91),
       "invalid run model error"},
      {"UPDATE runs SET conversation_position=" + u64(0) + " WHERE id=" + u64(1), "invalid run conversation position"},
      {"UPDATE tasks SET compact_boundary=x'00' WHERE id=" + u64(1), "invalid task compact boundary"},
      {"UPDATE tasks SET project_id=" + u64(0) + " WHERE id=" + u64(1), "invalid project identity"},
      {workspace(5, "automatic", 1) + ";UPDATE workspaces SET project_entry=1 WHERE id=" + u64(5),
       "invalid project entry"},
      {"UPDATE workspaces SET project_entry=1, visible=0 WHERE id=" + u64(1), "invalid project entry"},
      {"INSERT INTO history_state(singleton,default_permission_profile,next_workspace_id,next_workspace_recent_order,"
       "next_task_id,next_task_recent_order,failures_json) VALUES(2,'full_access'," + u64(1) + "," + u64(1) + "," +
           u64(1) + "," + u64(1) + ",'[]')",
       "history_state_singleton_domain"},
      {"INSERT INTO history_state(singleton,default_permission_profile,next_workspace_id,next_workspace_recent_order,"
       "next_task_id,next_task_recent_order,default_approval_mode,failures_json) VALUES(1,'approval_required'," +
           u64(1) + "," + u64(1) + "," + u64(1) + "," + u64(1) + ",'full_access','[]')",
       "history_state_approval_profile"},
      {"UPDATE tasks SET workspace_id=" + u64(0) + " WHERE id=" + u64(1), "tasks_workspace_id_domain"},
      {"UPDATE tasks SET permission_review_delegated=1, permission_interaction='noninteractive'",
       "tasks_delegated_permission"},
      {"INSERT INTO retained_records VALUES('read_only_task'," + u64(3) + ",1," + u64(0) + ",x'')",
       "retained_records_read_only_occurrence"},
      {"INSERT INTO task_compacts VALUES(" + u64(1) + "," + u64(0) + ",0,'{}')", "task_compacts_id_domain"},
  };
  for (const auto& c : refused) {
    EXPECT_NE(failure(raw, c.sql).find(c.message), std::string::npos) << c.sql << "\n" << failure(raw, c.sql);
  }
  EXPECT_EQ(failure(raw, "INSERT INTO task_ui_history VALUES(" + u64(1) + "," + u64(0) + ",0,'{}')"), "");
}

}  // namespace
