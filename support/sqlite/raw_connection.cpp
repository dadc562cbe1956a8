#include "support/sqlite/raw_connection.h"

#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

namespace vostrek::sqlite::detail {

SqliteError from_exception(const SQLite::Exception& exception) {
  return SqliteError::database(exception.getExtendedErrorCode(), exception.what());
}

SqliteError last_error(sqlite3* database) {
  return SqliteError::database(sqlite3_extended_errcode(database), sqlite3_errmsg(database));
}

RawConnection::RawConnection(SQLite::Database opened)
    : database(std::move(opened)), opened_at(Clock::now()), last_used(opened_at) {}

namespace {

std::string_view synchronous_name(Synchronous synchronous) {
  switch (synchronous) {
    case Synchronous::off:
      return "OFF";
    case Synchronous::normal:
      return "NORMAL";
    case Synchronous::full:
      return "FULL";
    case Synchronous::extra:
      return "EXTRA";
  }
  return "FULL";
}

}  // namespace

std::expected<std::unique_ptr<RawConnection>, SqliteError> RawConnection::open(const ConnectionOptions& options) {
  // Each connection is used by one thread at a time, so SQLite's own mutex
  // per connection is not needed.
  int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX;
  if (options.create_if_missing) flags |= SQLite::OPEN_CREATE;
  try {
    auto raw = std::make_unique<RawConnection>(
        SQLite::Database(options.path.string(), flags, static_cast<int>(options.busy_timeout.count())));
    sqlite3_extended_result_codes(raw->handle(), 1);
    if (options.write_ahead_log) {
      SQLite::Statement mode(raw->database, "PRAGMA journal_mode = WAL");
      const std::string journal = mode.executeStep() ? mode.getColumn(0).getString() : std::string();
      // An in-memory database keeps its "memory" journal.
      if (journal != "wal" && journal != "memory") {
        return std::unexpected(SqliteError::database(
            SQLITE_ERROR, fmt::format("could not switch to write-ahead logging (journal mode is \"{}\")", journal)));
      }
    }
    raw->database.exec(fmt::format("PRAGMA synchronous = {}", synchronous_name(options.synchronous)));
    raw->database.exec(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    return raw;
  } catch (const SQLite::Exception& exception) {
    return std::unexpected(from_exception(exception));
  }
}

bool RawConnection::alive() {
  if (broken || in_transaction()) return false;
  try {
    if (!ping) ping.emplace(database, "SELECT 1");
    const bool answered = ping->executeStep() && ping->getColumn(0).getInt() == 1;
    ping->reset();
    return answered;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

bool RawConnection::in_transaction() const noexcept { return sqlite3_get_autocommit(handle()) == 0; }

}  // namespace vostrek::sqlite::detail
