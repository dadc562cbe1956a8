#pragma once
// Forward-only schema migrations with their bookkeeping in the database.
//
// Every applied migration is a row of `schema_migrations`: version,
// description, installation time, success flag, SHA-384 checksum of its
// exact SQL text and execution time in nanoseconds. A released migration's
// text is therefore fixed: a database that applied a different text is
// refused, as is one with a failed row or with a version this program does
// not know. Each pending migration runs in its own write transaction
// together with its bookkeeping row, so a failure leaves the database at the
// last migration that committed.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sqlite/error.h"
#include "support/sqlite/statement.h"

namespace vostrek::sqlite {

class Connection;
class Pool;
class Session;

inline constexpr std::string_view migration_table = "schema_migrations";

struct Migration {
  std::int64_t version = 0;  // positive
  std::string description;
  // Must not BEGIN, COMMIT or ROLLBACK: the runner owns the transaction.
  std::string sql;
};

enum class MigrationErrorKind {
  dirty,              // a migration is recorded as failed
  unknown_version,    // the database records a version the program does not carry
  checksum_mismatch,  // an applied migration's text differs from the program's
  failed,             // a migration's statements failed; it was rolled back
  storage,            // reading or writing the bookkeeping failed
  check,              // a check run after migrating found a problem
};

struct [[nodiscard]] MigrationError {
  MigrationErrorKind kind = MigrationErrorKind::failed;
  std::int64_t version = 0;  // the migration concerned, 0 when none
  std::string message;
  std::optional<SqliteError> cause;  // for `failed` and `storage`

  static MigrationError storage(SqliteError cause);
  // For checks run after migrating: `message` is shown as it is.
  static MigrationError check_failed(std::string message);

  std::string text() const { return message; }
};

struct AppliedMigration {
  std::int64_t version = 0;
  std::string description;
  std::string installed_on;  // UTC, "YYYY-MM-DD HH:MM:SS"
  bool success = false;
  Blob checksum;
  std::int64_t execution_time = 0;  // nanoseconds
};

struct MigrationReport {
  std::vector<std::int64_t> applied;  // versions applied by this run, ascending
};

// SHA-384 of the exact SQL text.
Blob migration_checksum(std::string_view sql);

// The bookkeeping rows by version; none for a database without the table.
[[nodiscard]] std::expected<std::vector<AppliedMigration>, SqliteError> applied_migrations(Session& session);
// Highest version recorded as successful, if any.
[[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError> highest_applied_version(Session& session);

// Checks run after migrating on the runner's connection, at every open.
using AfterMigrating = std::function<std::expected<void, MigrationError>(Connection&)>;

class MigrationRunner {
 public:
  // Versions must be positive and strictly ascending (a programming fault
  // otherwise: std::invalid_argument).
  explicit MigrationRunner(std::vector<Migration> migrations);

  std::span<const Migration> migrations() const noexcept { return migrations_; }

  // Refusals first, then every pending migration in ascending order. The
  // connection must not be inside a transaction.
  [[nodiscard]] std::expected<MigrationReport, MigrationError> apply(Connection& connection) const;

  // Takes one pooled connection for the whole run, applies, then runs
  // `after` on the same connection.
  [[nodiscard]] std::expected<MigrationReport, MigrationError> run(const Pool& pool,
                                                                   const AfterMigrating& after = {}) const;

 private:
  std::vector<Migration> migrations_;
};

}  // namespace vostrek::sqlite
