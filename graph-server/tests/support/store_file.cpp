/*
 * Opens a new SQLite connection for each call, runs the given SQL and closes the connection on
 * return, so connection settings never carry over. SQLite errors reach the caller as SQLiteCpp
 * exceptions.
 */
#include "store_file.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vostrek::graph_server::testing {

namespace {

// Ten seconds of waiting for a lock before SQLite reports that the database is busy.
constexpr int busy_timeout_ms = 10'000;

}  // namespace

std::vector<std::string> read_rows(const std::string& database, std::string_view sql) {
  SQLite::Database db(database, SQLite::OPEN_READONLY, busy_timeout_ms);
  SQLite::Statement statement(db, std::string(sql));
  std::vector<std::string> out;
  while (statement.executeStep()) {
    std::string line;
    // A row (1, NULL, 'x') becomes "1|NULL|x". Null gets a word of its own, which tells it from
    // empty text.
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      if (i > 0) line += '|';
      const auto column = statement.getColumn(i);
      line += column.isNull() ? std::string("NULL") : column.getString();
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::int64_t read_integer(const std::string& database, std::string_view sql) {
  SQLite::Database db(database, SQLite::OPEN_READONLY, busy_timeout_ms);
  SQLite::Statement statement(db, std::string(sql));
  if (!statement.executeStep()) return -1;
  return statement.getColumn(0).getInt64();
}

void write_sql(const std::string& database, std::string_view sql) {
  SQLite::Database db(database, SQLite::OPEN_READWRITE, busy_timeout_ms);
  // SQLite keeps this setting per connection, so it is turned on before the statements run.
  db.exec("PRAGMA foreign_keys=ON");
  db.exec(std::string(sql));
}

std::int64_t insert_row(const std::string& database, std::string_view sql) {
  SQLite::Database db(database, SQLite::OPEN_READWRITE, busy_timeout_ms);
  db.exec("PRAGMA foreign_keys=ON");
  db.exec(std::string(sql));
  // The last row id belongs to this connection, so inserts made by the server do not disturb it.
  return db.getLastInsertRowid();
}

}  // namespace vostrek::graph_server::testing
