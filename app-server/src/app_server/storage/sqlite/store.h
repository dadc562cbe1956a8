#pragma once
// The app server's handle on product.sqlite3. Opening it guards against a
// file this program did not make, brings the schema up to date and checks
// the file's shape and stored rows; afterwards it hands out the pool's
// connections and runs the store's writes through its write road. Copies
// are cheap and share one pool and one road.
//
// Connections and transactions taken from the store must be dropped before
// its last copy. This header is the store's light face: its `write` and
// `read` templates stand on work_job.h, while the road, the pool and Asio's
// reactor stay behind store.cpp; a caller that takes a transaction or the
// pool includes their own headers.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/records/ids.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/storage_error.h"
#include "support/async/guard_fwd.h"
#include "support/sqlite/road_stats.h"
#include "support/sqlite/work_job.h"

// The store's face names the road's types; store.cpp holds the road.
namespace vostrek::async {
class BlockingPool;
}
namespace vostrek::sqlite {
class Pool;
class Session;
class Transaction;
}  // namespace vostrek::sqlite

// Records of the catalog readers below.
namespace vostrek::app_server::product {
class ModelFamilyId;
struct ModelFamily;
struct ProviderDefinition;
}  // namespace vostrek::app_server::product

// Model settings view.
namespace vostrek::app_server::product {
struct ModelSettings;
}  // namespace vostrek::app_server::product

// Catalog initialisation.
namespace vostrek::app_server::product {
struct RuntimeProductHarness;
}

// Product rows.
namespace vostrek::app_server::product {
struct Thread;
struct Project;
struct Interaction;
struct DurableInteractionInput;
struct SubmittedInputEvidence;
}  // namespace vostrek::app_server::product
namespace vostrek::app_server::annotations {
struct Annotation;
struct AnnotationAnchor;
struct AnnotationRevision;
struct ThreadAnnotationSnapshot;
}  // namespace vostrek::app_server::annotations
namespace vostrek::app_server::storage {
struct CompletionExecution;
struct StagedConversationImport;
struct PublishedConversationImport;
}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite {

struct ReadinessPublications;

struct ProductStoreOptions {
  // Runs the SQLite work that may block; the store starts its own when none
  // is given.
  std::shared_ptr<async::BlockingPool> blocking;
  // How long a caller waits for one of the pool's connections.
  std::chrono::milliseconds acquire_timeout{30'000};
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5'000};
};

namespace detail {
struct ProductStoreState;
}

class SqliteProductStore {
 public:
  // Blocks the calling thread while it works: start-up calls it once,
  // before serving, as the graph server opens its store.
  //
  //  1. Opens a pool of at most 4 connections over `database_path`, creating
  //     the file when missing: foreign keys on, write-ahead log, synchronous
  //     NORMAL, 5 s busy time-out.
  //  2. Refuses a file that holds product tables without migration history
  //     (IncompatibleSchema "product tables exist without Vostrek migration
  //     history").
  //  3. Applies the pending migrations in version order; a refusal or
  //     failure of the runner is Migration.
  //  4. Validates the schema and the stored rows (schema::validate).
  //
  // A file that cannot be opened, or a failed statement, is Database. When
  // step 2, 3 or 4 fails the pool is closed before the error is returned.
  [[nodiscard]] static std::expected<SqliteProductStore, StorageError> open(const std::filesystem::path& database_path,
                                                                            ProductStoreOptions options = {});

  // `work` (vostrek::sqlite::Session& to std::expected<T, StorageError>)
  // inside a write transaction, answered after the commit that holds it. A
  // failure of `work` undoes its own changes and is returned unchanged; a
  // failing statement of the road itself (begin, commit) is Database with
  // the SQL layer's error, and a failed commit leaves nothing. Writes queue
  // in order and run back to back on one thread; writes that wait together
  // share one transaction, each in its own savepoint, so `work` may see the
  // rows of the writes queued before it.
  //
  //   auto id = co_await store.write<std::int64_t>([&](vostrek::sqlite::Session& tx) { return insert(tx, ...); });
  template <class T, class Work>
  [[nodiscard]] boost::asio::awaitable<std::expected<T, StorageError>> write(Work work) const;
  // The same over "BEGIN", without the writers' queue: one snapshot.
  template <class T, class Work>
  [[nodiscard]] boost::asio::awaitable<std::expected<T, StorageError>> read(Work work) const;
  // "BEGIN IMMEDIATE" on a pooled connection. A write that must span waits
  // holds writer_turn() from before this until after its commit, so that
  // the queued writes wait meanwhile.
  [[nodiscard]] boost::asio::awaitable<std::expected<vostrek::sqlite::Transaction, StorageError>> begin_write() const;
  [[nodiscard]] boost::asio::awaitable<async::MutexGuard> writer_turn() const;

  using Job = vostrek::sqlite::WorkJob;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StorageError>> run_write(Job job) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, StorageError>> run_read(Job job) const;
  // How the queued writes have grouped so far.
  vostrek::sqlite::RoadStats road_stats() const;

  // Execution model plans and harness policies (catalog/execution_plans.cpp).
  // Each reads in one transaction of its own (plain BEGIN) and answers what
  // the `_on` function of the same name answers.
  [[nodiscard]] boost::asio::awaitable<std::expected<catalog::ResolvedExecutionModelPlan, StorageError>>
  resolve_execution_model_plan(std::string harness_configuration_name,
                               product::InteractionModelSelection selection) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<product::ExecutionHarnessPolicy, StorageError>>
  load_execution_harness_policy(std::string harness_configuration_name) const;

  // Product rows. Each read runs its statements in one read transaction
  // (plain BEGIN) of its own, as one job on the blocking pool; a missing or
  // hidden row is none, never an error.
  //
  // threads.cpp: a visible thread; whether a thread came from an import,
  // published or not (false for a missing one); any project, grouped ones
  // too.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<product::Thread>, StorageError>> get_thread(
      std::int64_t thread_id) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, StorageError>> thread_is_imported(
      std::int64_t thread_id) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<product::Project>, StorageError>> get_project(
      std::int64_t project_id) const;
  // interactions.cpp: an interaction of a thread that is not part of an
  // unpublished import (the profile thread's included).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<product::Interaction>, StorageError>>
  get_interaction(product::InteractionId id) const;
  // interaction_contexts.cpp: the stored input of a message sent with an input
  // identity. action_invocations.cpp: its submitted inputs with the state of
  // their send.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<product::DurableInteractionInput>, StorageError>>
  interaction_input(product::InteractionId id) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<product::SubmittedInputEvidence>, StorageError>>
  submitted_input_evidence(product::InteractionId id) const;
  // completion_executions.cpp: the execution row of an interaction.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<CompletionExecution>, StorageError>>
  get_completion_execution(product::InteractionId id) const;
  // annotations.cpp: appends `revision` (its number is ignored) after the
  // expected latest revision, in one write transaction.
  [[nodiscard]] boost::asio::awaitable<std::expected<app_server::annotations::Annotation, StorageError>>
  append_annotation_revision(std::int64_t thread_id, std::int64_t annotation_id, std::int64_t expected_revision,
                             app_server::annotations::AnnotationRevision revision) const;
  // A new annotation with `first` as its revision 1 (its number is
  // ignored; its creation text is the annotation's too), in one write
  // transaction that re-checks that the thread still exists
  // (AnnotationConflict "thread <id> does not exist"); the annotation as
  // read back inside it.
  [[nodiscard]] boost::asio::awaitable<std::expected<app_server::annotations::Annotation, StorageError>>
  create_annotation(std::int64_t thread_id, app_server::annotations::AnnotationAnchor anchor,
                    app_server::annotations::AnnotationRevision first) const;
  // The annotations of each thread, in the order given, read in one plain
  // BEGIN transaction; none when one of the threads has no row.
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::optional<std::vector<app_server::annotations::ThreadAnnotationSnapshot>>, StorageError>>
  snapshot_annotations(std::vector<std::int64_t> thread_ids) const;
  // conversation_imports.cpp: a staging import with its turns; every
  // published import, newest first, with its turns.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<StagedConversationImport>, StorageError>>
  staged_conversation_import(std::string import_id) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<PublishedConversationImport>, StorageError>>
  published_conversation_imports() const;

  const vostrek::sqlite::Pool& pool() const noexcept;
  // Where callers run their statements off the I/O threads.
  async::BlockingPool& blocking() const noexcept;
  ReadinessPublications& readiness_publications() const noexcept;

  // Catalog readers: on one pooled connection, outside any transaction.
  // The family with its members, or none when no family has the id.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<product::ModelFamily>, StorageError>>
  get_model_family(product::ModelFamilyId id) const;
  // Every provider definition, whatever its lifecycle state, by label then id.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<product::ProviderDefinition>, StorageError>>
  load_provider_definitions() const;

  // Model settings view: the whole view read in one plain BEGIN transaction
  // of its own (catalog/settings_view.h), rolled back on any error.
  [[nodiscard]] boost::asio::awaitable<std::expected<product::ModelSettings, StorageError>> load_model_settings() const;
  // Catalog initialisation at start-up (catalog/initialisation.h).
  // Writes the runtime's harness list into the catalog in one write
  // transaction; any failure leaves the catalog as it was. Blocks the
  // calling thread: start-up calls it once, before serving.
  [[nodiscard]] std::expected<void, StorageError> initialize_model_catalog(
      std::string_view default_harness, const std::vector<product::RuntimeProductHarness>& harnesses) const;

 private:
  explicit SqliteProductStore(std::shared_ptr<detail::ProductStoreState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::ProductStoreState> state_;
};

template <class T, class Work>
boost::asio::awaitable<std::expected<T, StorageError>> SqliteProductStore::write(Work work) const {
  vostrek::sqlite::road::Captured<T> out;
  auto job = vostrek::sqlite::road::capture_into<T, StorageError>(out, work);
  auto done = co_await run_write(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return vostrek::sqlite::road::release<T, StorageError>(out);
}

template <class T, class Work>
boost::asio::awaitable<std::expected<T, StorageError>> SqliteProductStore::read(Work work) const {
  vostrek::sqlite::road::Captured<T> out;
  auto job = vostrek::sqlite::road::capture_into<T, StorageError>(out, work);
  auto done = co_await run_read(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return vostrek::sqlite::road::release<T, StorageError>(out);
}

}  // namespace vostrek::app_server::storage::sqlite
