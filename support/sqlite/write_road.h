#pragma once
// The road every write of a SQLite store takes, so that the writes of one
// process never arbitrate in SQLite's busy handler and waiting writes share
// one sync of the log.
//
// Writes queue in order and run back to back on the road's own writer
// thread, which holds the writers' turn and one connection for each
// transaction it runs. The writes waiting at that moment share the
// transaction, each inside its own savepoint: a refused or throwing write
// undoes only its own rows (so a write may see the rows of those queued
// before it), and the others commit together. A group whose every write
// allows a rerun (work_job.h) first runs without savepoints, and only when
// one of them refuses or throws is it undone whole and run again with them,
// which answers as the savepoint run alone would. No caller is answered before
// the commit that holds its write; when the transaction itself fails (its
// commit, or an error after which SQLite rolled it back), every write in it
// is answered with that failure and nothing of it remains. A write that must
// span waits (an index publication) holds writer_turn() from before
// begin_write() until after its commit, so that the queue waits meanwhile.
//
// The road never knows a store's error type: a work's own refusal travels
// through it opaque and comes back unchanged, and the road's own failures
// are a RoadError that each store turns into its error in one place. The
// job of work_job.h and the templates at the foot give a store its typed
// `write<T>` and `read<T>`.
#include <any>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/async/awaitable_fwd.h"
#include "support/async/mutex.h"
#include "support/sqlite/road_stats.h"
#include "support/sqlite/error.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/transaction.h"
#include "support/sqlite/work_job.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::sqlite {

// A failure of the road itself, never of a write's own work.
struct [[nodiscard]] RoadError {
  enum class Kind {
    database,     // the SQLite layer failed: a connection, a begin, a savepoint, a commit
    closed,       // the writers' turn was closed under the queue
    rolled_back,  // SQLite rolled the shared transaction back under a later write that did not refuse
  };
  Kind kind = Kind::database;
  // The SQLite layer's error; for `closed` and `rolled_back` one that says so.
  SqliteError error;

  static RoadError database(SqliteError error);
  static RoadError closed();
  static RoadError rolled_back();

  // "the store is closed", "write transaction was rolled back", or the
  // SQLite layer's text.
  std::string text() const;
};

// How a write or a read ended when it did not succeed.
using RoadFailure = std::variant<WorkRefusal, RoadError>;
using RoadResult = std::expected<void, RoadFailure>;

namespace detail {
struct RoadState;
}

class WriteRoad {
 public:
  // Starts the writer thread. `pool` gives it its connections; `blocking`
  // runs the reads and must be the pool's own.
  WriteRoad(Pool pool, std::shared_ptr<async::BlockingPool> blocking);
  // Writes still queued are dropped unanswered, as jobs of a stopped pool are.
  ~WriteRoad();
  WriteRoad(WriteRoad&&) noexcept = default;
  WriteRoad& operator=(WriteRoad&&) noexcept = default;
  WriteRoad(const WriteRoad&) = delete;
  WriteRoad& operator=(const WriteRoad&) = delete;

  // `job` inside the queued write transaction, answered after the commit
  // that holds it. An exception of `job` (a programming fault) undoes its
  // own rows and is rethrown in the caller.
  [[nodiscard]] async::Awaitable<RoadResult> write(WorkJob job, Rerun rerun = Rerun::forbidden) const;
  // `job` inside "BEGIN" on a pooled connection, off the queue: one snapshot.
  [[nodiscard]] async::Awaitable<RoadResult> read(WorkJob job) const;
  // "BEGIN IMMEDIATE" on a pooled connection, for a write that spans waits
  // under writer_turn().
  [[nodiscard]] async::Awaitable<std::expected<Transaction, SqliteError>> begin_write() const;
  [[nodiscard]] async::Awaitable<async::MutexGuard> writer_turn() const;

  RoadStats stats() const;

 private:
  std::shared_ptr<detail::RoadState> state_;
};

// ---- Typed work over the road (the job itself: work_job.h) ----------------
//
//   road::Captured<T> out;
//   auto job = road::capture_into<T, Error>(out, work);
//   auto done = road::settle<Error>(co_await road.write(std::move(job)), to_error);
//   if (!done) co_return std::unexpected(std::move(done.error()));
//   co_return road::release<T, Error>(out);
namespace road {

// The road's answer in the store's error: a work's refusal as it was, a
// failure of the road through `convert` (RoadError to Error).
template <class Error, class Convert>
std::expected<void, Error> settle(RoadResult&& done, Convert&& convert) {
  if (done) return {};
  if (auto* refusal = std::get_if<WorkRefusal>(&done.error())) {
    return std::unexpected(std::move(*refusal).template take<Error>());
  }
  return std::unexpected(convert(std::get<RoadError>(done.error())));
}

}  // namespace road

}  // namespace vostrek::sqlite
