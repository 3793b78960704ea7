// Smoke checks of the two pinned libraries: a broken or wrong fetch shows up here first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <quickjs.h>
#include <sqlite3.h>
}

TEST(Sqlite, IsThePinnedVersionWithJson) {
  EXPECT_STREQ(sqlite3_libversion(), "3.53.4");
  EXPECT_NE(sqlite3_threadsafe(), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT json_extract(?1, '$.a[1]')", -1, &stmt, nullptr), SQLITE_OK);
  const char* doc = R"({"a":[1,"two",3]})";
  ASSERT_EQ(sqlite3_bind_text(stmt, 1, doc, -1, SQLITE_STATIC), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "two");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(QuickJs, EvaluatesTopLevelAwait) {
  JSRuntime* rt = JS_NewRuntime();
  ASSERT_NE(rt, nullptr);
  JSContext* ctx = JS_NewContext(rt);
  ASSERT_NE(ctx, nullptr);

  const char* src =
      "const v = await new Promise((resolve) => resolve(20));\n"
      "const w = await Promise.resolve(22);\n"
      "v + w;\n";
  JSValue promise = JS_Eval(ctx, src, std::strlen(src), "<smoke>",
                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_ASYNC);
  ASSERT_FALSE(JS_IsException(promise));

  JSContext* job_ctx = nullptr;
  while (JS_ExecutePendingJob(rt, &job_ctx) > 0) {
  }
  ASSERT_EQ(JS_PromiseState(ctx, promise), JS_PROMISE_FULFILLED);

  // An asynchronous script resolves to an object whose "value" is the last expression.
  JSValue result = JS_PromiseResult(ctx, promise);
  JSValue value = JS_GetPropertyStr(ctx, result, "value");
  int32_t n = 0;
  ASSERT_EQ(JS_ToInt32(ctx, &n, value), 0);
  EXPECT_EQ(n, 42);

  JS_FreeValue(ctx, value);
  JS_FreeValue(ctx, result);
  JS_FreeValue(ctx, promise);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}
