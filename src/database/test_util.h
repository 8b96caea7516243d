#pragma once
// Shared helpers for the store's tests: a fresh temporary directory per test, a store opened in it,
// plain SQL read-backs through the raw handle, and the shared capture of the process log.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/log_capture.h"
#include "database/database.h"

namespace sonarch::database::testing {

using base::testing::LogCapture;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sonarch-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  DB& open() {
    db_.reset();
    Result<DB*> r = DB::Open(dir_, "sonarch.db");
    EXPECT_TRUE(r.ok()) << r.error().str();
    if (!r.ok()) throw std::runtime_error("open failed");
    db_.reset(*r);
    return *db_;
  }
  std::string dbPath() const { return dir_ + "/sonarch.db"; }

  // Runs SQL on the open store's handle (or, before it is opened, on a connection of its own).
  void exec(const std::string& sql) {
    sqlite3* h = db_ ? db_->rawHandleForTest() : nullptr;
    sqlite3* own = nullptr;
    if (!h) {
      std::filesystem::create_directories(dir_);
      ASSERT_EQ(sqlite3_open(dbPath().c_str(), &own), SQLITE_OK);
      h = own;
    }
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
    if (own) sqlite3_close(own);
  }

  // The rows of a query, every column as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_->rawHandleForTest(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }
  int count(const std::string& sql) { return std::stoi(one(sql)); }
  std::vector<std::string> history() {
    return rows(
        "SELECT table_name, record_id, field_name, old_value, new_value, changed_by FROM settings_history "
        "ORDER BY id");
  }

  std::string root_;
  std::string dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace sonarch::database::testing
