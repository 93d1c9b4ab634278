#pragma once
// A fresh data home with the real set-up step: tovra_data.db opened by the application, commands
// driven through the real command table, and a second connection to look at the rows.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "framework/app.h"
#include "framework/sqlite.h"
#include "main/startup.h"
#include "support/temp_dir.h"

namespace tovra::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = main::assemble(main::default_settings());
    main::setup_data_directory(*app_);
    main::setup_user_database(*app_);
  }

  Result<Json> call(const std::string& cmd, Json args = Json::object()) {
    std::promise<Result<Json>> answer;
    auto done = answer.get_future();
    app_->invoke(cmd, std::move(args), {}, [&answer](Result<Json> result) { answer.set_value(std::move(result)); });
    return done.get();
  }

  // The answer of a command expected to succeed.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto result = call(cmd, std::move(args));
    EXPECT_TRUE(result.has_value()) << cmd << ": " << (result ? "" : result.error());
    return result ? *result : Json("<failed>");
  }

  // The error text of a command expected to fail.
  std::string err(const std::string& cmd, Json args = Json::object()) {
    auto result = call(cmd, std::move(args));
    EXPECT_FALSE(result.has_value()) << cmd << " answered " << (result ? result->dump() : "");
    return result ? std::string("<succeeded>") : result.error();
  }

  Json add(const std::string& cmd, const Json& record) { return ok(cmd, {{"dataJson", record.dump()}}); }

  std::filesystem::path db_path() const { return home_.data_dir() / "tovra_data.db"; }

  // A second connection to the same file, as another reader would see it.
  sqlite::Connection peek() {
    auto db = sqlite::Connection::open(db_path(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  // One row of one column as SQLite holds it: "NULL", the number or the text.
  std::string cell(const std::string& sql) {
    auto db = peek();
    auto st = sqlite::Statement::prepare(db, sql);
    EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error());
    if (!st) return "<bad sql>";
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    switch (st->column_type(0)) {
      case SQLITE_NULL:
        return "NULL";
      case SQLITE_INTEGER:
        return std::to_string(st->column_int64(0));
      case SQLITE_FLOAT:
        return std::to_string(st->column_double(0));
      default:
        return st->column_text(0);
    }
  }

  void exec(const std::string& sql) {
    auto db = peek();
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error());
  }

  // The `id` members of a list answer, in order.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
      out.push_back(item.is_object() && item.contains("id") ? item["id"].get<std::string>() : "?");
    return out;
  }

  ScopedDataHome home_;
  std::shared_ptr<App> app_;
};

}  // namespace tovra::test
