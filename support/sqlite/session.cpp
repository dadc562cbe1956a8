/*
 * Hands SQL to the connection's statement cache or to SQLite directly and turns failures into
 * SqliteError values; the remaining calls only forward to the raw connection.
 */
#include "support/sqlite/session.h"

#include <string>

#include <sqlite3.h>

#include "support/sqlite/raw_connection.h"

namespace vostrek::sqlite {

std::expected<Statement, SqliteError> Session::prepare(std::string_view sql) {
  auto borrowed = raw_->statements.borrow(raw_->handle(), sql);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // A null slot makes the returned Statement finalise the handle itself; otherwise its destructor
  // gives the slot back.
  return Statement(borrowed->statement, raw_->handle(), borrowed->slot);
}

std::expected<void, SqliteError> Session::execute_script(std::string_view sql) {
  try {
    // SQLiteCpp throws on failure, so the exception is converted here and does not reach callers.
    raw_->database.exec(std::string(sql));
    return {};
  } catch (const SQLite::Exception& exception) {
    return std::unexpected(detail::from_exception(exception));
  }
}

std::int64_t Session::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(raw_->handle()); }

bool Session::in_transaction() const noexcept { return raw_->in_transaction(); }

sqlite3* Session::handle() const noexcept { return raw_->handle(); }

}  // namespace vostrek::sqlite
