// Writes a product database as a build at migration 20 left it, with rows:
// PROJECTS projects, each with THREADS threads of INTERACTIONS interactions.
// bench/app_server_bench.sh starts the app server on a copy of it, which
// migrates it to the current schema before its ready line.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "app_server/storage/sqlite/migrations.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/migration.h"
#include "support/sqlite/transaction.h"

namespace fs = std::filesystem;

// Brings a database file up through the first twenty schema steps, then seeds it with predictable
// rows. Order matters: the schema has to exist before the inserts, and a project goes in before
// its threads, a thread before its interactions, because the later rows carry the earlier ids. All
// inserts share one write transaction, so the rows count only once the final commit succeeds. A
// database failure on the way ends the program with exit code 1.
int main(int argc, char** argv) {
  fs::path database;
  int projects = 20;
  int threads = 10;
  int interactions = 20;
  CLI::App app{"A product database at migration 20"};
  app.add_option("--database", database)->required();
  app.add_option("--projects", projects);
  app.add_option("--threads", threads);
  app.add_option("--interactions", interactions);
  CLI11_PARSE(app, argc, argv);

  auto connection =
      vostrek::sqlite::Connection::open({.path = database, .create_if_missing = true, .foreign_keys = true});
  if (!connection) {
    fmt::print(stderr, "open: {}\n", connection.error().text());
    return 1;
  }
  const auto& all = vostrek::app_server::storage::sqlite::product_migrations();
  // Copies entries 0 to 19 out of the full list, which must hold at least twenty, so that the
  // later migrations stay unapplied.
  std::vector<vostrek::sqlite::Migration> first(all.begin(), all.begin() + 20);
  if (auto applied = vostrek::sqlite::MigrationRunner(std::move(first)).apply(*connection); !applied) {
    fmt::print(stderr, "migrate: {}\n", applied.error().text());
    return 1;
  }
  auto transaction = connection->begin_write();
  if (!transaction) return 1;
  // Both counters run on across the whole database instead of restarting per parent: with the
  // defaults, project 2 begins at thread 11 and interaction 201, and the totals are 200 threads
  // and 4,000 interactions.
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  for (int p = 1; p <= projects; ++p) {
    auto project = transaction->execute(
        "INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?2, ?3, '100', '100')", p,
        fmt::format("project {}", p), fmt::format("/bench/projects/p{}", p));
    if (!project) {
      fmt::print(stderr, "project: {}\n", project.error().text());
      return 1;
    }
    for (int t = 0; t < threads; ++t) {
      ++thread_id;
      auto thread = transaction->execute(
          "INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (?1, ?2, ?3, '100', '100')",
          thread_id, fmt::format("thread {}", thread_id), p);
      if (!thread) {
        fmt::print(stderr, "thread: {}\n", thread.error().text());
        return 1;
      }
      // The sequence restarts at 1 in each thread while the id keeps rising: with the default 20,
      // message 3 of thread 2 has id 23.
      for (int i = 1; i <= interactions; ++i) {
        ++interaction_id;
        auto interaction = transaction->execute(
            "INSERT INTO interactions (id, thread_id, sequence, text, created_at) VALUES (?1, ?2, ?3, ?4, '101')",
            interaction_id, thread_id, i, fmt::format("message {} of thread {}", i, thread_id));
        if (!interaction) {
          fmt::print(stderr, "interaction: {}\n", interaction.error().text());
          return 1;
        }
      }
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    fmt::print(stderr, "commit: {}\n", committed.error().text());
    return 1;
  }
  return 0;
}
