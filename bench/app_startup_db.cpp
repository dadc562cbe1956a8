// The product database that bench/app_startup.sh starts the app server on,
// and the floor it is compared with.
//
//   app_startup_db author --database D --threads 10000 --interactions 50000
//     a database at the current schema with that many conversation threads
//     (in 100 projects) and settled interactions (accepted, failed or
//     stopped, spread evenly over the threads);
//   app_startup_db floor --database D
//     opens it as the app server does (pool, guard, migrations, schema and
//     row checks) and prints one line when done, so the script times exec to
//     that line as it times exec to the ready line.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/transaction.h"

namespace fs = std::filesystem;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

namespace {

int author(const fs::path& database, int threads, int interactions) {
  {
    // Migrated and checked by the store itself.
    auto opened = SqliteProductStore::open(database);
    if (!opened) {
      fmt::print(stderr, "open: {}\n", opened.error().display());
      return 1;
    }
  }
  auto connection =
      vostrek::sqlite::Connection::open({.path = database, .create_if_missing = false, .foreign_keys = true});
  if (!connection) {
    fmt::print(stderr, "connect: {}\n", connection.error().text());
    return 1;
  }
  auto transaction = connection->begin_write();
  if (!transaction) {
    fmt::print(stderr, "begin: {}\n", transaction.error().text());
    return 1;
  }
  constexpr int projects = 100;
  for (int p = 1; p <= projects; ++p) {
    auto project = transaction->execute(
        "INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?2, ?3, '100', '100')", p,
        fmt::format("project {}", p), fmt::format("/bench/projects/p{}", p));
    if (!project) {
      fmt::print(stderr, "project: {}\n", project.error().text());
      return 1;
    }
  }
  const char* statuses[] = {"accepted", "failed", "stopped"};
  std::int64_t interaction_id = 0;
  for (int t = 1; t <= threads; ++t) {
    auto thread = transaction->execute(
        "INSERT INTO threads (id, title, project_id, created_at, updated_at, working_directory) "
        "VALUES (?1, ?2, ?3, '100', '100', ?4)",
        t, fmt::format("thread {}", t), (t % projects) + 1, fmt::format("/bench/projects/p{}", (t % projects) + 1));
    if (!thread) {
      fmt::print(stderr, "thread: {}\n", thread.error().text());
      return 1;
    }
    // Every thread gets its share, the first ones one more when it does not
    // divide evenly.
    const int share = interactions / threads + (t <= interactions % threads ? 1 : 0);
    for (int i = 1; i <= share; ++i) {
      ++interaction_id;
      const char* status = statuses[interaction_id % 3];
      auto interaction = transaction->execute(
          "INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, graph_node_id, "
          "completion_error) VALUES (?1, ?2, ?3, ?4, '101', ?5, ?6, ?7)",
          interaction_id, t, i, fmt::format("message {} of thread {}", i, t), status, 1'000'000 + interaction_id,
          std::string(status) == "failed" ? std::optional<std::string>("the harness failed")
                                          : std::optional<std::string>());
      if (!interaction) {
        fmt::print(stderr, "interaction: {}\n", interaction.error().text());
        return 1;
      }
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    fmt::print(stderr, "commit: {}\n", committed.error().text());
    return 1;
  }
  // The rows must pass the checks every start makes.
  auto checked = SqliteProductStore::open(database);
  if (!checked) {
    fmt::print(stderr, "check: {}\n", checked.error().display());
    return 1;
  }
  fmt::print("{} threads, {} settled interactions in {}\n", threads, interaction_id, database.string());
  return 0;
}

int floor(const fs::path& database) {
  auto opened = SqliteProductStore::open(database);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().display());
    return 1;
  }
  std::fputs("opened\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path database;
  int threads = 10'000;
  int interactions = 50'000;
  CLI::App app{"The app server's start-up database and its floor"};
  app.require_subcommand(1);
  auto* authoring = app.add_subcommand("author", "write the database");
  authoring->add_option("--database", database)->required();
  authoring->add_option("--threads", threads);
  authoring->add_option("--interactions", interactions);
  auto* flooring = app.add_subcommand("floor", "open and validate it");
  flooring->add_option("--database", database)->required();
  CLI11_PARSE(app, argc, argv);
  if (authoring->parsed()) return author(database, threads, interactions);
  return floor(database);
}
