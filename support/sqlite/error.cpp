/*
 * Builds the layer's errors and their display text; apart from `database`, the factories leave the
 * code at 0.
 */
#include "support/sqlite/error.h"

#include <fmt/format.h>

namespace vostrek::sqlite {

SqliteError SqliteError::database(int code, std::string message) {
  return {SqliteErrorKind::database, code, std::move(message)};
}

SqliteError SqliteError::pool_timed_out() {
  return {SqliteErrorKind::pool_timed_out, 0, "pool timed out while waiting for an open connection"};
}

SqliteError SqliteError::pool_closed() {
  return {SqliteErrorKind::pool_closed, 0, "attempted to acquire a connection on a closed pool"};
}

SqliteError SqliteError::column(std::string message) { return {SqliteErrorKind::column, 0, std::move(message)}; }

SqliteError SqliteError::parameters(std::string message) {
  return {SqliteErrorKind::parameters, 0, std::move(message)};
}

std::string SqliteError::text() const {
  // Only database errors show a code, as in "database is locked (SQLite code 5)"; for the others
  // it would be a meaningless 0.
  if (kind == SqliteErrorKind::database) return fmt::format("{} (SQLite code {})", message, code);
  return message;
}

}  // namespace vostrek::sqlite
