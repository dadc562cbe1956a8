/*
 * Runs lists of migrations against a SQLite store in a temporary directory and checks both the
 * report and what the database then holds. The fixture opens its pool on first use, and its
 * helpers borrow a connection from that pool for one question or change and give it back. The
 * tests follow the runner's rules: versions ascend, recorded migrations are verified before
 * pending ones are applied, a failing one leaves no trace, and an optional check has the last
 * word.
 */
#include "support/sqlite/migration.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include "support/async/blocking_pool.h"
#include "support/sqlite/pool.h"
#include "support/text/digest.h"

namespace sqlite_migration_test {

using namespace vostrek::sqlite;

using vostrek::testing::TempDir;

const Migration first{1, "people", "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"};
const Migration second{2, "pets",
                       "CREATE TABLE pets (id INTEGER PRIMARY KEY, owner INTEGER NOT NULL REFERENCES people(id));\n"
                       "CREATE INDEX pets_owner ON pets(owner);"};
// Version 3 is left free here; later tests fill it with a migration below the highest applied one,
// or with one that fails.
const Migration fourth{4, "people nickname", "ALTER TABLE people ADD COLUMN nickname TEXT;"};

class MigrationTest : public ::testing::Test {
 protected:
  // Opening waits until the first call, so a test can reset pool_ and replace the directory, and
  // the next call opens a fresh store.
  Pool& pool() {
    if (!pool_) {
      auto opened = Pool::open({.path = dir.path / "store.sqlite3"}, {}, workers);
      EXPECT_TRUE(opened) << opened.error().text();
      pool_.emplace(std::move(*opened));
    }
    return *pool_;
  }

  std::expected<MigrationReport, MigrationError> run(std::vector<Migration> migrations) {
    return MigrationRunner(std::move(migrations)).run(pool());
  }

  // No type is named in the query, so indexes count as well: has_table("pets_owner") finds the
  // index made by version 2. A step yields an optional row, and a row means the name exists.
  bool has_table(const char* name) {
    auto connection = pool().acquire_sync();
    auto statement = connection->query("SELECT 1 FROM sqlite_master WHERE name = ?", name);
    return statement->step().value().has_value();
  }

  std::vector<AppliedMigration> bookkeeping() {
    auto connection = pool().acquire_sync();
    auto rows = applied_migrations(*connection);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<AppliedMigration>{});
  }

  void tamper(const char* sql) {
    auto connection = pool().acquire_sync();
    ASSERT_TRUE(connection->execute(sql)) << sql;
  }

  TempDir dir;
  vostrek::async::BlockingPool workers{2};
  // Declared last so that it is destroyed first, before the workers it was opened with and the
  // directory holding its file.
  std::optional<Pool> pool_;
};

TEST_F(MigrationTest, NewDatabaseIsMigratedAndBookkept) {
  {
    auto connection = pool().acquire_sync();
    EXPECT_EQ(highest_applied_version(*connection).value(), std::nullopt);
    EXPECT_TRUE(applied_migrations(*connection)->empty());
  }
  auto report = run({first, second});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->applied, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(has_table("pets"));
  EXPECT_TRUE(has_table("pets_owner"));

  const auto rows = bookkeeping();
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Migration& carried = i == 0 ? first : second;
    EXPECT_EQ(rows[i].version, carried.version);
    EXPECT_EQ(rows[i].description, carried.description);
    EXPECT_TRUE(rows[i].success);
    // The recorded checksum is the SHA-384 of the exact SQL text: 384 bits are the 48 bytes
    // checked below.
    const auto digest = vostrek::text::sha384(carried.sql);
    EXPECT_EQ(rows[i].checksum, Blob(digest.begin(), digest.end()));
    EXPECT_EQ(rows[i].checksum.size(), 48u);
    EXPECT_GT(rows[i].execution_time, 0);
    EXPECT_EQ(rows[i].installed_on.size(), 19u) << rows[i].installed_on;  // YYYY-MM-DD HH:MM:SS
  }
  auto connection = pool().acquire_sync();
  EXPECT_EQ(highest_applied_version(*connection).value(), std::optional<std::int64_t>(2));
}

TEST_F(MigrationTest, ReopeningAppliesOnlyWhatIsNew) {
  ASSERT_TRUE(run({first, second}));
  const auto before = bookkeeping();

  auto again = run({first, second});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->applied.empty());
  ASSERT_EQ(bookkeeping().size(), before.size());
  EXPECT_EQ(bookkeeping()[1].installed_on, before[1].installed_on);

  auto extended = run({first, second, fourth});
  ASSERT_TRUE(extended) << extended.error().text();
  EXPECT_EQ(extended->applied, (std::vector<std::int64_t>{4}));
  // A version below the highest applied one that was never applied still runs.
  const Migration third{3, "toys", "CREATE TABLE toys (id INTEGER PRIMARY KEY);"};
  auto gap = run({first, second, third, fourth});
  ASSERT_TRUE(gap) << gap.error().text();
  EXPECT_EQ(gap->applied, (std::vector<std::int64_t>{3}));
}

TEST_F(MigrationTest, RefusesStoresItCannotTrustBeforeApplyingAnything) {
  struct Case {
    const char* name;
    const char* tampering;
    std::vector<Migration> program;
    MigrationErrorKind kind;
    std::int64_t version;
    std::string message;
  };
  Migration changed = second;
  // One trailing space changes nothing in what the SQL does but gives another digest, which is
  // enough to be refused.
  changed.sql += " ";
  const Case cases[] = {
      {"dirty",
       "UPDATE schema_migrations SET success = 0 WHERE version = 2",
       {first, second, fourth},
       MigrationErrorKind::dirty,
       2,
       "migration 2 is recorded as failed; the database must be repaired before it can be migrated"},
      {"unknown version",
       "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (42, 'from the future', 1, x'00', 0)",
       {first, second, fourth},
       MigrationErrorKind::unknown_version,
       42,
       "migration 42 is recorded in the database but unknown to this program"},
      {"checksum mismatch",
       nullptr,
       {first, changed, fourth},
       MigrationErrorKind::checksum_mismatch,
       2,
       "migration 2 was changed after it was applied: its checksum differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool has to go before its files do; the run below then opens a new store, so no case
    // sees the tampering of the one before.
    pool_.reset();
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    ASSERT_TRUE(run({first, second}));
    if (c.tampering != nullptr) tamper(c.tampering);

    auto refused = run(c.program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().version, c.version);
    EXPECT_EQ(refused.error().text(), c.message);
    // Version 4 was pending and must not have been applied.
    auto connection = pool().acquire_sync();
    auto columns = connection->query("SELECT 1 FROM pragma_table_info('people') WHERE name = 'nickname'");
    EXPECT_FALSE(columns->step().value().has_value());
  }
}

TEST_F(MigrationTest, FailingMigrationIsRolledBackAndTheRunResumesLater) {
  // The first statement succeeds and the second fails, so the toys table exists for a moment and
  // has to vanish with the rollback.
  const Migration broken{3, "toys", "CREATE TABLE toys (id INTEGER PRIMARY KEY);\nINSERT INTO nowhere VALUES (1);"};
  auto failed = run({first, second, broken, fourth});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MigrationErrorKind::failed);
  EXPECT_EQ(failed.error().version, 3);
  EXPECT_EQ(failed.error().text(), "migration 3 (toys) failed: no such table: nowhere (SQLite code 1)");
  ASSERT_TRUE(failed.error().cause);
  EXPECT_EQ(failed.error().cause->message, "no such table: nowhere");
  // The earlier migrations stay; nothing of the failed one remains.
  EXPECT_TRUE(has_table("pets"));
  EXPECT_FALSE(has_table("toys"));
  // No row is left for version 3. A recorded failure would make the next run refuse the store as
  // dirty, and a recorded checksum would clash with the corrected SQL.
  ASSERT_EQ(bookkeeping().size(), 2u);

  const Migration fixed{3, "toys", "CREATE TABLE toys (id INTEGER PRIMARY KEY);"};
  auto resumed = run({first, second, fixed, fourth});
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->applied, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(MigrationTest, ChecksRunAfterMigratingOnTheSameConnection) {
  int checks = 0;
  // foreign_key_check returns one row for each violation, so no row is the passing case. A query
  // that cannot run is reported as a storage error, kept apart from a broken key.
  auto check = [&](Connection& connection) -> std::expected<void, MigrationError> {
    ++checks;
    auto violations = connection.query("PRAGMA foreign_key_check");
    if (!violations) return std::unexpected(MigrationError::storage(violations.error()));
    auto row = violations->step();
    if (!row) return std::unexpected(MigrationError::storage(row.error()));
    if (*row) return std::unexpected(MigrationError::check_failed("a foreign key is broken"));
    return {};
  };
  const MigrationRunner runner({first, second});
  ASSERT_TRUE(runner.run(pool(), check));
  ASSERT_TRUE(runner.run(pool(), check));
  // The second run has nothing to apply, yet the check ran again.
  EXPECT_EQ(checks, 2);

  {
    auto connection = pool().acquire_sync();
    // people is empty, so owner 7 points nowhere and enforcement must be off for the insert. It is
    // switched back on because the connection returns to the pool and may be handed out again.
    ASSERT_TRUE(connection->execute_script(
        "PRAGMA foreign_keys = OFF; INSERT INTO pets (owner) VALUES (7); PRAGMA foreign_keys = ON;"));
  }
  auto refused = runner.run(pool(), check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MigrationErrorKind::check);
  EXPECT_EQ(refused.error().text(), "a foreign key is broken");
}

TEST_F(MigrationTest, ProgramMigrationsMustAscend) {
  // Versions must rise strictly and start above zero: 2 before 1, 1 twice and 0 are refused by the
  // constructor, before a database is involved.
  EXPECT_THROW(MigrationRunner({second, first}), std::invalid_argument);
  EXPECT_THROW(MigrationRunner({first, first}), std::invalid_argument);
  EXPECT_THROW(MigrationRunner({Migration{0, "zero", "SELECT 1;"}}), std::invalid_argument);
}

}  // namespace sqlite_migration_test
