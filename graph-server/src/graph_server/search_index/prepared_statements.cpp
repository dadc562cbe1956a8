/*
 * Prepares engine statements for a connection, runs them, and settles what the connection knows of
 * the index as transactions end. `prepared_statements` hands out the thread's holder, `execute`
 * finds or makes the plan through `prepared`, and `transaction_settled` turns the written elements
 * into committed knowledge or drops them. Three thread-local variables tie this together: one owns
 * the current holder, one carries knowledge from a renewed holder to its successor, and one heads
 * the list of holders alive on the thread. Because that state belongs to the thread, a
 * connection's calls have to come from the thread its holder was made on.
 */
#include "graph_server/search_index/prepared_statements.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <lbug.hpp>

#include "graph_server/search_index/store.h"

namespace vostrek::graph_server::search_index {

namespace {

thread_local std::unique_ptr<PreparedStatements> held;
// What a renewed holder knew, until the next one is made.
thread_local std::unique_ptr<PublishedElements> carried;
// Every holder alive on this thread, newest first, to find one by its
// connection; plain pointers, so nothing of it is destroyed at the thread's
// end before a holder that outlives it.
thread_local PreparedStatements* alive = nullptr;

ChainedError failed(std::string_view statement, std::string engine_message) {
  return ChainedError(std::move(engine_message)).context("Dodovad statement failed: " + std::string(statement));
}

}  // namespace

PreparedStatements::PreparedStatements(lbug::main::Connection& connection) noexcept
    : connection_(&connection), published_(std::make_unique<PublishedElements>()) {
  // The old head becomes the successor before the head is replaced; the other order would link the
  // holder to itself.
  next_alive_ = alive;
  alive = this;
}

PreparedStatements::~PreparedStatements() {
  // The walk holds the address of a link, not of a holder, so unlinking the head and unlinking a
  // middle entry are the same assignment. With C, B, A alive and B going, `at` stops at C's link,
  // which then points to A.
  for (auto** at = &alive; *at != nullptr; at = &(*at)->next_alive_) {
    if (*at == this) {
      *at = next_alive_;
      break;
    }
  }
}

// Leaves a fresh, empty set of the same capacity behind, since `published()` dereferences the
// pointer unchecked. Entries still pending are dropped from what is handed over, so only committed
// knowledge travels.
std::unique_ptr<PublishedElements> PreparedStatements::take_published() noexcept {
  auto taken = std::move(published_);
  published_ = std::make_unique<PublishedElements>(taken->capacity());
  taken->discard();
  return taken;
}

void PreparedStatements::adopt_published(std::unique_ptr<PublishedElements> published) noexcept {
  // Null is what arrives when nothing was carried over; the empty set from the constructor then
  // stays.
  if (published) published_ = std::move(published);
}

std::expected<lbug::main::PreparedStatement*, ChainedError> PreparedStatements::prepared(std::string_view statement) {
  if (const auto found = prepared_.find(statement); found != prepared_.end()) return found->second.get();
  std::unique_ptr<lbug::main::PreparedStatement> made;
  // The engine reports most failures in its result but throws some.
  try {
    made = connection_->prepare(statement);
  } catch (const std::exception& error) {
    return std::unexpected(ChainedError(error.what()).context("prepare " + std::string(statement)));
  }
  if (!made->isSuccess()) {
    return std::unexpected(ChainedError(made->getErrorMessage()).context("prepare " + std::string(statement)));
  }
  // Taken before the move, which empties `made`. The map owns the statement, and its address holds
  // when the map grows.
  auto* kept = made.get();
  prepared_.emplace(std::string(statement), std::move(made));
  return kept;
}

std::expected<lbug::main::PreparedStatement*, ChainedError> PreparedStatements::read_query(
    const std::string& statement, const EngineParameters& parameters) {
  std::vector<std::string> types;
  types.reserve(parameters.size());
  for (const auto& [name, value] : parameters) types.push_back(name + ':' + value->getDataType().toString());
  // Sorting makes the key independent of the order the parameters are iterated in. A text with $b
  // as INT64 and $a as STRING gets the key text, "a:STRING", "b:INT64", one per line.
  std::ranges::sort(types);
  std::string key = statement;
  for (const auto& type : types) key += '\n' + type;
  if (const auto found = read_queries_.find(key); found != read_queries_.end()) return found->second.get();

  std::unique_ptr<lbug::main::PreparedStatement> made;
  try {
    made = connection_->prepare(statement);
  } catch (const std::exception& error) {
    // A prepare that throws is counted like one that returns, so the count follows attempts, not
    // successes.
    connection_use::prepared();
    return std::unexpected(ChainedError(error.what()).context("prepare " + statement));
  }
  connection_use::prepared();
  if (!made->isSuccess()) return std::unexpected(ChainedError(made->getErrorMessage()).context("prepare " + statement));
  if (!made->isReadOnly()) return std::unexpected(ChainedError("query was not parsed read-only: " + statement));
  // Room is made only once the new statement is accepted, so a refused query evicts nothing. A hit
  // does not move its key, which makes this first in, first out. Eviction destroys the statement,
  // so a pointer returned earlier must not be kept across later calls.
  if (read_query_order_.size() == read_queries_held) {
    read_queries_.erase(read_query_order_.front());
    read_query_order_.pop_front();
  }
  auto* kept = made.get();
  // The key is copied into the map first and moved into the queue second; the other order would
  // store an emptied key.
  read_queries_.emplace(key, std::move(made));
  read_query_order_.push_back(std::move(key));
  return kept;
}

bool PreparedStatements::admits_shape(std::string_view statement) {
  if (prepared_.find(statement) != prepared_.end()) return true;
  if (shapes_ >= shapes_held) return false;
  // Counts admissions, not prepares: a text admitted twice before its first successful prepare
  // takes two of the places. The count does not go down again.
  ++shapes_;
  return true;
}

std::vector<std::string> PreparedStatements::held() const {
  std::vector<std::string> out;
  out.reserve(prepared_.size());
  for (const auto& [text, statement] : prepared_) out.push_back(text);
  std::ranges::sort(out);
  return out;
}

std::expected<std::unique_ptr<lbug::main::QueryResult>, ChainedError> PreparedStatements::execute(
    std::string_view statement, EngineParameters parameters) {
  auto ready = prepared(statement);
  if (!ready) return std::unexpected(std::move(ready.error()));
  std::unique_ptr<lbug::main::QueryResult> result;
  try {
    result = connection_->executeWithParams(*ready, std::move(parameters));
  } catch (const std::exception& error) {
    published_->discard();
    return std::unexpected(failed(statement, error.what()));
  }
  if (!result->isSuccess()) {
    // The engine rolled back the transaction this statement ran in.
    published_->discard();
    return std::unexpected(failed(statement, result->getErrorMessage()));
  }
  return result;
}

PreparedStatements& prepared_statements(lbug::main::Connection& connection) {
  if (!held || &held->connection() != &connection) {
    // The new holder is built before the assignment destroys the old one, so both are briefly in
    // the list of those alive. Moving `carried` out leaves it null, so its knowledge reaches one
    // holder only.
    held = std::make_unique<PreparedStatements>(connection);
    held->adopt_published(std::move(carried));
  }
  return *held;
}

void release_prepared_statements() noexcept {
  held.reset();
  // Carried knowledge goes too, so that a connection to some other database does not inherit it.
  carried.reset();
}

void renew_prepared_statements() noexcept {
  // The knowledge must be taken before the reset, which destroys the holder along with its set.
  if (held) carried = held->take_published();
  held.reset();
}

void transaction_settled(lbug::main::Connection& connection, bool committed) {
  // Searches the whole list instead of `held`, since a holder can also be constructed directly.
  // The loop goes on after a match, so several holders of one connection are all settled.
  for (auto* statements = alive; statements != nullptr; statements = statements->next_alive_) {
    if (&statements->connection() != &connection) continue;
    if (committed) {
      statements->published().commit();
    } else {
      statements->published().discard();
    }
  }
}

}  // namespace vostrek::graph_server::search_index
