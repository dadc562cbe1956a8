/*
 * Brings a database's schema up to the list of migrations the program carries and records each one
 * in a table. The constructor enforces the order of the list. `apply` checks the recorded rows
 * against it before running any script, then runs each missing script in a write transaction of
 * its own together with its record. `run` wraps this with a pooled connection and an optional
 * check afterwards. The functions that read the records also accept a database without the table.
 */
#include "support/sqlite/migration.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/transaction.h"
#include "support/text/digest.h"

namespace vostrek::sqlite {

namespace {

// IF NOT EXISTS makes it harmless to run this each time. `installed_on` comes from its default, as
// the insert in `apply` leaves it out, and the primary key refuses a second row for a version.
constexpr std::string_view create_table_sql = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  description TEXT NOT NULL,
  installed_on TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  success INTEGER NOT NULL CHECK (success IN (0, 1)),
  checksum BLOB NOT NULL,
  execution_time INTEGER NOT NULL
))sql";

std::expected<bool, SqliteError> table_exists(Session& session) {
  auto statement = session.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", migration_table);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

MigrationError refusal(MigrationErrorKind kind, std::int64_t version, std::string message) {
  return {kind, version, std::move(message), std::nullopt};
}

MigrationError failure(const Migration& migration, SqliteError cause) {
  // The text is built first, since `cause` is moved into the result below.
  auto message = fmt::format("migration {} ({}) failed: {}", migration.version, migration.description, cause.text());
  return {MigrationErrorKind::failed, migration.version, std::move(message), std::move(cause)};
}

}  // namespace

MigrationError MigrationError::storage(SqliteError cause) {
  auto message = cause.text();
  return {MigrationErrorKind::storage, 0, std::move(message), std::move(cause)};
}

MigrationError MigrationError::check_failed(std::string message) {
  return {MigrationErrorKind::check, 0, std::move(message), std::nullopt};
}

// A 48-byte SHA-384 of the script's exact bytes: changing even a space or an SQL comment in an
// applied migration makes `apply` refuse it.
Blob migration_checksum(std::string_view sql) {
  const auto digest = text::sha384(sql);
  return Blob(digest.begin(), digest.end());
}

std::expected<std::vector<AppliedMigration>, SqliteError> applied_migrations(Session& session) {
  auto exists = table_exists(session);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A fresh database has nothing applied; without this the query would fail on the missing table.
  if (!*exists) return std::vector<AppliedMigration>{};
  auto statement = session.query(
      "SELECT version, description, installed_on, success, checksum, execution_time "
      "FROM schema_migrations ORDER BY version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->collect([](const Row& row) -> std::expected<AppliedMigration, SqliteError> {
    AppliedMigration applied;
    auto version = row.get<std::int64_t>("version");
    auto description = row.get<std::string>("description");
    auto installed_on = row.get<std::string>("installed_on");
    auto success = row.get<bool>("success");
    auto checksum = row.get<Blob>("checksum");
    auto execution_time = row.get<std::int64_t>("execution_time");
    if (!version) return std::unexpected(version.error());
    if (!description) return std::unexpected(description.error());
    if (!installed_on) return std::unexpected(installed_on.error());
    if (!success) return std::unexpected(success.error());
    if (!checksum) return std::unexpected(checksum.error());
    if (!execution_time) return std::unexpected(execution_time.error());
    return AppliedMigration{*version, std::move(*description), std::move(*installed_on),
                            *success, std::move(*checksum),    *execution_time};
  });
}

std::expected<std::optional<std::int64_t>, SqliteError> highest_applied_version(Session& session) {
  auto exists = table_exists(session);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  auto statement = session.query("SELECT MAX(version) AS version FROM schema_migrations WHERE success = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // MAX over no rows still gives one row holding NULL, hence the optional. With 1 and 2 succeeded
  // and 3 failed the result is 2.
  return (*row)->get<std::optional<std::int64_t>>("version");
}

MigrationRunner::MigrationRunner(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {
  std::int64_t previous = 0;
  for (const auto& migration : migrations_) {
    // Starting from 0 rejects zero and negative versions too; the list 1, 2, 2 throws with "2
    // follows 2". The binary search in `apply` relies on this order.
    if (migration.version <= previous) {
      throw std::invalid_argument(
          fmt::format("migration versions must be positive and ascending; {} follows {}", migration.version, previous));
    }
    previous = migration.version;
  }
}

std::expected<MigrationReport, MigrationError> MigrationRunner::apply(Connection& connection) const {
  if (auto created = connection.execute_script(create_table_sql); !created) {
    return std::unexpected(MigrationError::storage(std::move(created.error())));
  }
  auto applied = applied_migrations(connection);
  if (!applied) return std::unexpected(MigrationError::storage(std::move(applied.error())));

  auto carried = [&](std::int64_t version) -> const Migration* {
    // Finds the first version not below the wanted one, so equality must still be tested: for 4 in
    // 1, 3, 5 it stops at 5 and the result is null.
    auto it = std::lower_bound(migrations_.begin(), migrations_.end(), version,
                               [](const Migration& migration, std::int64_t v) { return migration.version < v; });
    return it != migrations_.end() && it->version == version ? &*it : nullptr;
  };

  // Every refusal comes before anything is applied.
  for (const auto& row : *applied) {
    // Tested first, so a database that needs repair is reported as such even if the version is
    // also unknown. The insert below writes only rows with success 1.
    if (!row.success) {
      return std::unexpected(refusal(
          MigrationErrorKind::dirty, row.version,
          fmt::format("migration {} is recorded as failed; the database must be repaired before it can be migrated",
                      row.version)));
    }
  }
  // This pass must stay ahead of the checksum pass, which dereferences what `carried` returns.
  for (const auto& row : *applied) {
    if (carried(row.version) == nullptr) {
      return std::unexpected(
          refusal(MigrationErrorKind::unknown_version, row.version,
                  fmt::format("migration {} is recorded in the database but unknown to this program", row.version)));
    }
  }
  for (const auto& row : *applied) {
    if (migration_checksum(carried(row.version)->sql) != row.checksum) {
      return std::unexpected(
          refusal(MigrationErrorKind::checksum_mismatch, row.version,
                  fmt::format("migration {} was changed after it was applied: its checksum differs", row.version)));
    }
  }

  MigrationReport report;
  for (const auto& migration : migrations_) {
    // Matched by version, not by the highest one applied: with 1 and 3 recorded and 1, 2, 3
    // carried, 2 still runs.
    const bool done = std::any_of(applied->begin(), applied->end(),
                                  [&](const AppliedMigration& row) { return row.version == migration.version; });
    if (done) continue;
    // The script and its row are committed together, and migrations already committed stay when a
    // later one fails.
    auto transaction = connection.begin_write();
    if (!transaction) return std::unexpected(MigrationError::storage(std::move(transaction.error())));
    const auto started = std::chrono::steady_clock::now();
    if (auto ran = transaction->execute_script(migration.sql); !ran) {
      return std::unexpected(failure(migration, std::move(ran.error())));
    }
    // Taken before the insert, so the nanoseconds cover the script alone, without the record or
    // the commit.
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    auto recorded = transaction->execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, ?, 1, ?, ?)",
        migration.version, migration.description, migration_checksum(migration.sql), elapsed);
    if (!recorded) return std::unexpected(failure(migration, std::move(recorded.error())));
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(failure(migration, std::move(committed.error())));
    }
    // Listed only after a successful commit; if a later migration fails, the caller gets the error
    // and not this list.
    report.applied.push_back(migration.version);
  }
  return report;
}

std::expected<MigrationReport, MigrationError> MigrationRunner::run(const Pool& pool,
                                                                    const AfterMigrating& after) const {
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(MigrationError::storage(std::move(connection.error())));
  auto report = apply(*connection);
  if (!report) return report;
  if (after) {
    // The check gets the same connection once the migrations are committed, so an error here fails
    // the run but undoes none of them.
    if (auto checked = after(*connection); !checked) return std::unexpected(std::move(checked.error()));
  }
  return report;
}

}  // namespace vostrek::sqlite
