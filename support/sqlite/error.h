#pragma once
// The one error type of the SQLite layer: a failure reported by SQLite (with
// its extended result code and message), or one of the layer's own.
#include <string>

namespace vostrek::sqlite {

enum class SqliteErrorKind {
  database,        // SQLite refused: `code` and `message` come from the library
  pool_timed_out,  // every connection stayed taken for the acquire timeout
  pool_closed,     // the pool was closed before a connection was handed out
  column,          // a row has no such column, or its value does not decode
  parameters,      // a statement was given the wrong number of parameters
};

struct [[nodiscard]] SqliteError {
  SqliteErrorKind kind = SqliteErrorKind::database;
  int code = 0;  // extended result code for `database`, 0 otherwise
  std::string message;

  static SqliteError database(int code, std::string message);
  static SqliteError pool_timed_out();
  static SqliteError pool_closed();
  static SqliteError column(std::string message);
  static SqliteError parameters(std::string message);

  // Primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int primary_code() const noexcept { return code & 0xFF; }
  // The sentence shown to people and written after "... storage failed: ".
  std::string text() const;

  bool operator==(const SqliteError&) const = default;
};

}  // namespace vostrek::sqlite
