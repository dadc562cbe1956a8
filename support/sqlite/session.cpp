#include "support/sqlite/session.h"

#include <string>

#include <sqlite3.h>

#include "support/sqlite/raw_connection.h"

namespace vostrek::sqlite {

std::expected<Statement, SqliteError> Session::prepare(std::string_view sql) {
  sqlite3_stmt* prepared = nullptr;
  const int result =
      sqlite3_prepare_v2(raw_->handle(), sql.data(), static_cast<int>(sql.size()), &prepared, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(prepared);
    return std::unexpected(detail::last_error(raw_->handle()));
  }
  // Text with no statement in it (empty, or only a comment) prepares to nothing.
  if (prepared == nullptr) return std::unexpected(SqliteError::database(SQLITE_MISUSE, "the SQL text holds no statement"));
  return Statement(prepared, raw_->handle());
}

std::expected<void, SqliteError> Session::execute_script(std::string_view sql) {
  try {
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
